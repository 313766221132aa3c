/*
 * These tests check the status record of a game folder against a signed feed served locally. The
 * fixture signs and publishes a manifest, writes an installed state into a folder, and asks
 * compute_game_status about that folder. The cases cover the download and disk sums and when the
 * exe counts as playable. They also cover feed failures, sums that saturate, invalid UTF-8 in the
 * folder path, and the command run through the driver.
 */
#include "engine/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/installed.h"
#include "engine/manifest_json.h"
#include "tests/engine/feed_fixture.h"
#include "tests/support/feed_server.h"
#include "tests/support/make_feed.h"
#include "tests/support/test_support.h"

namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;

// The size is the sum of the chunk sizes, so each file agrees with its chunks. A chunk repeated in
// one file is counted each time.
engine::FileEntry file(std::string path, std::vector<engine::Chunk> chunks) {
  std::uint64_t size = 0;
  for (const auto& c : chunks) size += c.size;
  return {std::move(path), size, "whole", std::move(chunks)};
}

engine::Manifest manifest(std::string version, std::vector<engine::FileEntry> files,
                          std::string exe = "bin/game") {
  // The built text is "built " plus the version, and the record shows it as remoteBuilt.
  return {1, version, "built " + version, std::move(exe), std::move(files)};
}

class StatusTest : public SignedFeedTest {
 protected:
  // The signature is made with the fixture's keys over the exact bytes written, and a newline
  // follows it.
  void publish(const engine::Manifest& m) {
    json::Writer w;
    engine::write_manifest(w, m);
    ts::write_file(server.root() / "feed/manifest.json", w.str());
    ts::write_file(server.root() / "feed/manifest.json.sig", keys.sign(w.str()) + "\n");
  }
  void install(const engine::Manifest& m) { install_in(game.path(), m); }
  // The state folder is made first, because write_installed writes into it. The method is static
  // so that a case can install into a folder of its own.
  static void install_in(const fs::path& dir, const engine::Manifest& m) {
    fs::create_directories(engine::state_dir(dir));
    ASSERT_TRUE(engine::write_installed(dir, engine::installed_from(dir, m)));
  }
  engine::GameStatus status() { return status_of(game.path()); }
  engine::GameStatus status_of(const fs::path& dir) {
    auto client = net::make_http_client({std::string("TarvessinLauncher/0.1.0"), 15, 60});
    EXPECT_TRUE(client);
    return engine::compute_game_status(dir, feed, *client, keys.public_text());
  }
  std::string dir_json() const { return json::quote(game.path().string()); }

  ts::TempDir game;
};

// Two files share chunk "s"; "x" occurs twice in one file.
const engine::Manifest kV2 =
    manifest("2.0", {file("bin/game", {{"a", 10, 4}, {"s", 5, 3}, {"x", 1, 100}, {"x", 1, 100}}),
                     file("data/pak", {{"s", 5, 3}, {"b", 20, 7}}), file("empty", {})});

// With nothing installed, download sums the third chunk figure once for each distinct hash: a 4 +
// s 3 + x 100 + b 7 = 114. Disk sums the file sizes, repeats included: 17 + 25 + 0 = 42. With no
// installed state, the game is not playable.
TEST_F(StatusTest, NothingInstalledCountsEveryDistinctChunkOnce) {
  publish(kV2);
  const engine::GameStatus s = status();
  EXPECT_EQ(engine::game_status_text(s), R"({"dir":)" + dir_json() +
                                             R"(,"installed":null,"remote":"2.0","remoteBuilt":"built 2.0",)"
                                             R"("download":114,"disk":42,"playable":false,"error":null})");
}

// Download is figured against the chunks the installed manifest names, not the files on disk. "a"
// and "b" drop out even though old/gone is deleted, leaving s 3 + x 100 = 103.
TEST_F(StatusTest, InstalledSideAndDownloadAgainstTheInstalledManifest) {
  // Installed 1.0 knew "a" and "b" (its file holding "b" has since been deleted from disk).
  install(manifest("1.0", {file("bin/game", {{"a", 10, 4}}), file("old/gone", {{"b", 20, 7}})}));
  ts::write_file(game / "bin/game", "#!/bin/sh\n");
  publish(kV2);
  engine::GameStatus s = status();
  EXPECT_EQ(s.installed, "1.0");
  EXPECT_TRUE(s.playable);
  EXPECT_EQ(s.download, 103u);  // "s" once and "x" once
  EXPECT_EQ(s.disk, 42u);
  EXPECT_EQ(s.remote, "2.0");
  EXPECT_FALSE(s.error);

  // The published build installed: nothing to download, the disk size is still the build's.
  install(kV2);
  s = status();
  EXPECT_EQ(engine::game_status_text(s), R"({"dir":)" + dir_json() +
                                             R"(,"installed":"2.0","remote":"2.0","remoteBuilt":"built 2.0",)"
                                             R"("download":0,"disk":42,"playable":true,"error":null})");
}

// Play reaches the exe beneath the folder without following a link, so the status calls a link,
// or a path through one, no file: whatever it points at, the game is not playable.
TEST_F(StatusTest, PlayableOnlyForAnExistingNonDirectoryExeReachedWithoutALink) {
  publish(kV2);
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;  // makes the exe path
    bool playable;
  };
  const std::vector<Case> cases = {
      {"file", [](const fs::path& p) { ts::write_file(p, "x"); }, true},
      {"missing", [](const fs::path&) {}, false},
      {"directory", [](const fs::path& p) { fs::create_directories(p); }, false},
      {"link to a file beside it",
       [](const fs::path& p) {
         // The link's target is relative, so it resolves to "real" in the same folder.
         ts::write_file(p.parent_path() / "real", "x");
         fs::create_symlink("real", p);
       },
       false},
      {"link to a program elsewhere",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         fs::create_symlink("/bin/true", p);
       },
       false},
      {"its folder a link to a folder elsewhere",
       [](const fs::path& p) {
         // The parent of the parent is the install folder. "bin" becomes a link to "elsewhere",
         // which holds "game", so bin/game opens as a real file and is still refused.
         ts::write_file(p.parent_path().parent_path() / "elsewhere/game", "x");
         fs::create_symlink(p.parent_path().parent_path() / "elsewhere", p.parent_path());
       },
       false},
      {"broken link",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         fs::create_symlink("nowhere", p);
       },
       false},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh folder, so a link made by one case cannot reach the next.
    ts::TempDir dir;
    install_in(dir.path(), kV2);
    c.make(dir / "bin/game");
    const engine::GameStatus s = status_of(dir.path());
    EXPECT_EQ(s.installed, "2.0") << c.what;
    EXPECT_EQ(s.playable, c.playable) << c.what;
  }
}

TEST_F(StatusTest, UnsafeExeInInstalledStateIsNeverPlayable) {
  // "installed.json" is a file anyone with access to the folder can edit; its exe must still stay
  // inside the folder.
  ts::write_file(game / "outside", "x");
  publish(kV2);
  // This path leads back into the same folder to a file that exists, yet it goes through "..". It
  // is refused all the same.
  install(manifest("1.0", {}, "../" + game.path().filename().string() + "/outside"));
  EXPECT_EQ(status().installed, "1.0");
  EXPECT_FALSE(status().playable);
  // Cut at the NUL by any system call, this would name the file "outside".
  install(manifest("1.0", {}, std::string("outside\0.exe", 12)));
  EXPECT_EQ(status().installed, "1.0");
  EXPECT_FALSE(status().playable);
}

// The feed has never been published here, so both objects are missing. The installed side still
// reports 2.0 and playable, the remote fields are null and the sums are zero.
TEST_F(StatusTest, NotPublishedForA404OfEitherObject) {
  install(kV2);
  ts::write_file(game / "bin/game", "x");
  const std::string expected = R"({"dir":)" + dir_json() +
                               R"(,"installed":"2.0","remote":null,"remoteBuilt":null,"download":0,"disk":0,)"
                               R"("playable":true,"error":"not-published"})";
  EXPECT_EQ(engine::game_status_text(status()), expected);
  // A missing manifest stops the status before it asks for the signature.
  EXPECT_EQ(server.count("GET /feed/manifest.json.sig"), 0u);

  // With a manifest present but no signature, the signature is fetched once, and its 404 gives the
  // same record.
  ts::write_file(server.root() / "feed/manifest.json", "{}");
  EXPECT_EQ(engine::game_status_text(status()), expected);
  EXPECT_EQ(server.count("GET /feed/manifest.json.sig"), 1u);
}

TEST_F(StatusTest, OtherFeedFailuresShowTheJoinedChain) {
  publish(kV2);
  server.set_fault("/feed/manifest.json", {.status = 503});
  engine::GameStatus s = status();
  EXPECT_EQ(s.error,
            "HTTP status server error (503 Service Unavailable) for url (" + feed + "manifest.json)");
  EXPECT_FALSE(s.remote);
  EXPECT_FALSE(s.remoteBuilt);
  EXPECT_EQ(s.download, 0u);
  EXPECT_EQ(s.disk, 0u);

  server.clear_faults();
  // The published manifest stays in place. Only its signature is replaced, by another key pair's
  // signature over other text, so verification fails.
  ts::write_file(server.root() / "feed/manifest.json.sig", test_signing::KeyPair().sign("other") + "\n");
  s = status();
  EXPECT_EQ(s.error, "подпись манифеста не сошлась");
  EXPECT_EQ(s.disk, 0u);

  // A dropped connection gives the transport's text, prefixed with the URL. Only the start of the
  // text is fixed.
  server.set_fault("/feed/manifest.json", {.drop = true});
  s = status();
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(s.error->starts_with(feed + "manifest.json: error sending request for url (" + feed +
                                   "manifest.json): "))
      << *s.error;
}

// The sizes and the third figures are both 2^63, 2^63 and 1. Added in 64 bits they would wrap to
// 1, so each sum must stop at UINT64_MAX instead.
TEST_F(StatusTest, SumsSaturateInsteadOfWrapping) {
  const std::uint64_t half = 1ull << 63;
  publish(manifest(
      "big", {file("a", {{"c1", half, half}}), file("b", {{"c2", half, half}}), file("c", {{"c3", 1, 1}})}));
  const engine::GameStatus s = status();
  EXPECT_EQ(s.download, UINT64_MAX);
  EXPECT_EQ(s.disk, UINT64_MAX);
}

TEST(Status, DirTextReplacesInvalidUtf8) {
  ts::TempDir base;
  // The byte 0xFF is not valid UTF-8. The record's dir must show U+FFFD in its place.
  const fs::path dir = base / "Gl\xFFimmerdale";
  auto client = net::make_http_client({});
  ASSERT_TRUE(client);
  // A feed nobody serves: the record still comes, with the failure in `error`.
  const engine::GameStatus s = engine::compute_game_status(dir, "ftp://127.0.0.1/feed/", *client, "");
  EXPECT_EQ(s.dir, (base / "Gl\uFFFDimmerdale").string());
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(s.error->starts_with("ftp://127.0.0.1/feed/manifest.json: builder error")) << *s.error;
}

// The command through the real dispatcher, in the driver built with the test build's keys: the feed
// is made by make-feed with the configure-time test key, so the build's key, which the core hands the
// engine, verifies it.
TEST(StatusCommand, AnswersTheRecordThroughTheDriver) {
  const fs::path seed = ts::test_manifest_seed();
  ASSERT_TRUE(fs::exists(seed)) << seed;
  ts::FeedServer server;
  ts::TempDir home, src;
  ts::write_file(src / "bin/game", std::string(70'000, 'g'));
  ts::write_file(src / "data/a.pak", "pak");
  const auto made = ts::make_feed(
      {seed, "7.0", "2026-05-01", "bin/game", src.path(), server.root() / "downloads/glimmerdale"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto feed_manifest =
      engine::parse_manifest_json(ts::read_file(server.root() / "downloads/glimmerdale/manifest.json"));
  ASSERT_TRUE(feed_manifest);
  // The expected download is the sum of the third chunk figure over the distinct hashes of the
  // manifest make-feed wrote.
  std::uint64_t packed = 0;
  std::set<std::string> seen;
  for (const auto& f : feed_manifest->files)
    for (const auto& c : f.chunks)
      if (seen.insert(c.hash.text()).second) packed += c.packed;

  ts::RunOptions opts;
  // With HOME set and the XDG variables unset, the install folder resolves to HOME/.local/share.
  opts.env_set = {{"HOME", home.path().string()}, {"QX_LAUNCHER_FEED", server.url("downloads/glimmerdale/")}};
  opts.env_unset = {"XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  const std::string driver = ts::bin("launcher-cmd-test").string();
  // There are three commands, split by "--", and each answers on a line of its own. The second
  // names an unknown game, and the third gives no game at all.
  const auto r = ts::run({driver, "game_status", R"({"game":"glimmerdale"})", "--", "game_status",
                          R"({"game":"nope"})", "--", "game_status", "{}"},
                         opts);
  const auto out = ts::lines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out << r.err;
  EXPECT_EQ(out[0], R"({"ok":{"dir":)" + json::quote((home / ".local/share/Tarvessin Glimmerdale").string()) +
                        R"(,"installed":null,"remote":"7.0","remoteBuilt":"2026-05-01","download":)" +
                        std::to_string(packed) + R"(,"disk":70003,"playable":false,"error":null}})");
  EXPECT_EQ(out[1], R"({"error":"unknown game: nope"})");
  EXPECT_NE(out[2].find("invalid args"), std::string::npos) << out[2];
  // Only reads: nothing appears in the install folder or the settings folder.
  EXPECT_FALSE(fs::exists(home / ".local/share/Tarvessin Glimmerdale"));
  EXPECT_FALSE(fs::exists(home / ".config"));
}

}  // namespace
