/*
 * Tests the record of what is installed: a manifest plus a size-and-mtime stamp per path. The
 * record is turned into compact JSON text, parsed back, written into the state folder and read
 * from it again. The tests check that parsing a string, reading the file, and the scan's reading
 * of the previous state all give the same verdict on the same text. They also check how stamps are
 * taken from the file system and how manifest paths are joined onto a game folder.
 */
#include "engine/installed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/manifest_path.h"
#include "engine/previous_state.h"
#include "platform/game_folder.h"
#include "tests/support/test_support.h"

namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;

// A minimal well-formed manifest with one file of one chunk, used as the base of most reader
// cases.
const std::string kManifestJson =
    R"({"format":1,"version":"2.0","built":"b","exe":"bin/game","files":[{"path":"bin/game","size":3,"hash":"h",)"
    R"("chunks":[{"hash":"c","size":3,"packed":2}]}]})";

// Inserts both arguments raw, with no escaping, so cases can put malformed or wrongly typed JSON
// in either slot; the key order is manifest then stamps.
std::string state(const std::string& manifest, const std::string& stamps) {
  return R"({"manifest":)" + manifest + R"(,"stamps":)" + stamps + "}";
}

// Sets access and modification time to the same value; flags 0 follows a symlink. A failed ASSERT
// returns only from this helper, not from the calling test.
void set_mtime(const fs::path& p, time_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Installed, CompactTextRoundTripsByteForByte) {
  engine::Installed in;
  in.manifest.format = 1;
  in.manifest.version = "1.0 \"beta\" \\ ёж \x01\t\n";
  in.manifest.built = "2026-03-01";
  in.manifest.exe = "Игра/game";
  in.manifest.files = {{"Игра/game", 7, "h1", {{"c1", 3, 2}, {"c2", 4, 4}}}, {"empty", 0, "h2", {}}};
  // 2^100 does not fit in 64 bits, so the expected text checks full 128-bit decimal output:
  // 1267650600228229401496703205376.
  const engine::Nanoseconds128 big = static_cast<engine::Nanoseconds128>(1) << 100;
  // A stamp for a path the manifest lacks is kept and written like any other.
  in.stamps = {
      {"Игра/game", {7, big}}, {"empty", {0, 0}}, {"not/in/manifest", {1, 1'700'000'000'123'456'789}}};
  const std::string text = engine::installed_json_text(in);
  // Stamps come out ordered by path bytes, so the Cyrillic key, whose UTF-8 bytes are above ASCII,
  // follows "empty" and "not/in/manifest".
  EXPECT_EQ(
      text,
      R"({"manifest":{"format":1,"version":"1.0 \"beta\" \\ ёж \u0001\t\n","built":"2026-03-01",)"
      R"("exe":"Игра/game","files":[{"path":"Игра/game","size":7,"hash":"h1","chunks":[{"hash":"c1",)"
      R"("size":3,"packed":2},{"hash":"c2","size":4,"packed":4}]},{"path":"empty","size":0,"hash":"h2",)"
      R"("chunks":[]}]},"stamps":{"empty":{"size":0,"modified":0},"not/in/manifest":{"size":1,)"
      R"("modified":1700000000123456789},"Игра/game":{"size":7,"modified":1267650600228229401496703205376}}})");
  auto back = engine::parse_installed(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(engine::installed_json_text(*back), text);
  EXPECT_EQ(back->stamps.at("Игра/game").modified, big);
  EXPECT_EQ(back->manifest.version, in.manifest.version);

  ts::TempDir dir;
  fs::create_directories(engine::state_dir(dir.path()));
  // The state folder must already exist; the writer goes through installed.json.tmp, which must be
  // gone once it succeeds.
  ASSERT_TRUE(engine::write_installed(dir.path(), in));
  EXPECT_EQ(ts::read_file(dir / ".tarvessin/installed.json"), text);
  EXPECT_FALSE(fs::exists(dir / ".tarvessin/installed.json.tmp"));
  auto read = engine::read_installed(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(engine::installed_json_text(*read), text);
}

TEST(Installed, WriterReplacesWholeAndIgnoresPlantedLink) {
  ts::TempDir dir;
  fs::create_directories(engine::state_dir(dir.path()));
  const fs::path victim = dir / "victim";
  ts::write_file(victim, "keep me");
  ts::write_file(dir / ".tarvessin/installed.json", "old state that is longer than the new one ........");
  // The temporary name is planted as a link to another file; the writer must not write through it,
  // and the longer old file must be replaced whole, with no leftover tail.
  fs::create_symlink(victim, dir / ".tarvessin/installed.json.tmp");
  engine::Installed in;
  in.manifest.format = 1;
  ASSERT_TRUE(engine::write_installed(dir.path(), in));
  EXPECT_EQ(ts::read_file(victim), "keep me");
  EXPECT_EQ(ts::read_file(dir / ".tarvessin/installed.json"),
            R"({"manifest":{"format":1,"version":"","built":"","exe":"","files":[]},"stamps":{}})");

  // Without the state folder the write fails with the system's error and leaves nothing behind.
  ts::TempDir bare;
  // Without the state folder the error carries the system text and errno, here ENOENT as "(os
  // error 2)".
  auto r = engine::write_installed(bare.path(), in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
}

TEST(Installed, ReaderRules) {
  const std::string stamp = R"({"bin/game":{"size":3,"modified":5}})";
  struct Case {
    std::string text;
    bool reads;
  };
  // Each case is judged three ways, by parse_installed, read_installed and read_previous_state,
  // and all must match "reads". Trailing bytes, including NUL, are rejected, while surrounding
  // whitespace is allowed. A repeated "stamps" key fails. The array form needs exactly two
  // elements. A stamp is an object or a two-element array. "modified" must be a plain non-negative
  // integer no larger than 2^128-1, and size no larger than 2^64-1. Bad JSON in the manifest, such
  // as an invalid escape or a lone surrogate, fails, but manifest rules like format 2 or "../x"
  // are not checked.
  const std::vector<Case> cases = {
      {"", false},
      {"null", false},
      {state(kManifestJson, stamp), true},
      {" \r\n\t" + state(kManifestJson, stamp) + " \n", true},
      {state(kManifestJson, stamp) + "x", false},
      {state(kManifestJson, stamp) + "{}", false},
      {state(kManifestJson, stamp) + std::string("\0junk", 5), false},
      {state(kManifestJson, stamp) + std::string(" \n\0", 3), false},
      {R"({"manifest":)" + kManifestJson + "}", false},
      {R"({"stamps":)" + stamp + "}", false},
      {R"({"manifest":)" + kManifestJson + R"(,"stamps":{},"stamps":{}})", false},
      {"[" + kManifestJson + "," + stamp + "]", true},
      {"[" + kManifestJson + "]", false},
      {"[" + kManifestJson + "," + stamp + ",1]", false},
      {state(kManifestJson, "[]"), false},
      {state(kManifestJson, "{}"), true},
      // Unknown keys at every level are skipped.
      {R"({"x":[{"y":null}],"manifest":{"format":1,"q":{},"version":"2.0","built":"b","exe":"bin/game",)"
       R"("files":[{"path":"bin/game","size":3,"r":[1,2],"hash":"h","chunks":[{"hash":"c","size":3,"s":"t",)"
       R"("packed":2}]}]},"stamps":{"bin/game":{"size":3,"u":false,"modified":5}},"z":1})",
       true},
      {state(kManifestJson, R"({"bin/game":[3,5]})"), true},
      {state(kManifestJson, R"({"bin/game":[3]})"), false},
      {state(kManifestJson, R"({"bin/game":[3,5,6]})"), false},
      {state(kManifestJson, R"({"bin/game":{"size":3}})"), false},
      {state(kManifestJson, R"({"bin/game":{"size":3,"modified":1.6e18}})"), false},
      {state(kManifestJson, R"({"bin/game":{"size":3,"modified":-1}})"), false},
      {state(kManifestJson, R"({"bin/game":{"size":3,"modified":05}})"), false},
      {state(kManifestJson, R"({"bin/game":{"size":3,"modified":5.0}})"), false},
      {state(kManifestJson, R"({"bin/game":{"size":3,"modified":340282366920938463463374607431768211455}})"),
       true},
      {state(kManifestJson, R"({"bin/game":{"size":3,"modified":340282366920938463463374607431768211456}})"),
       false},
      {state(kManifestJson, R"({"bin/game":{"size":18446744073709551616,"modified":1}})"), false},
      {state(kManifestJson, R"({"bin/game":{"size":"3","modified":1}})"), false},
      // The manifest's own checks are not applied again.
      {state(
           R"({"format":2,"version":"v","built":"b","exe":"../x","files":[{"path":"/abs","size":9,"hash":"h","chunks":[]}]})",
           "{}"),
       true},
      {state(R"({"format":-1,"version":"v","built":"b","exe":"x","files":[]})", "{}"), false},
      {state(R"({"format":1,"version":"\xff","built":"b","exe":"x","files":[]})", "{}"), false},
      // Read from a file these go past the reading in pieces to the full parser, with one verdict.
      {state(R"({"format":1,"version":"\u00e9\ud83d\ude00","built":"b","exe":"x","files":[]})", "{}"), true},
      {state(R"({"format":1,"version":"v","built":"b","exe":"x","files":[],"q":[-1.5e3,-0]})", "{}"), true},
      {state(R"({"format":1,"version":"\ud800","built":"b","exe":"x","files":[]})", "{}"), false},
  };
  ts::TempDir dir;
  for (const Case& c : cases) {
    const auto text = engine::parse_installed(c.text);
    EXPECT_EQ(text.has_value(), c.reads) << c.text;
    ts::write_file(dir / ".tarvessin/installed.json", c.text);
    const auto file = engine::read_installed(dir.path());
    ASSERT_EQ(file.has_value(), c.reads) << c.text;
    // When both readings succeed, they must serialize to the same text.
    if (text && file) {
      EXPECT_EQ(engine::installed_json_text(*file), engine::installed_json_text(*text)) << c.text;
    }
    // The scan's reading against a new manifest has the same verdict, whatever the new manifest.
    auto folder = platform::GameFolder::open(dir.path());
    ASSERT_TRUE(folder);
    // The verdict must not depend on the new manifest: it is checked with an empty one and with
    // one matching kManifestJson's file.
    for (const std::vector<engine::FileEntry>& next :
         {std::vector<engine::FileEntry>{},
          std::vector<engine::FileEntry>{{"bin/game", 3, "h", {{"c", 3, 2}}}}}) {
      const engine::PathIndex index(next);
      EXPECT_EQ(engine::read_previous_state(*folder, next, index).has_value(), c.reads) << c.text;
    }
  }

  // A repeated path inside stamps is accepted and the later value wins, here {2, 2}, unlike the
  // repeated top-level key rejected above.
  auto later = engine::parse_installed(
      state(kManifestJson, R"({"a":{"size":1,"modified":1},"a":{"size":2,"modified":2}})"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->stamps.at("a"), (engine::Stamp{2, 2}));
}

TEST(Installed, MissingOrUnreadableFileIsNothing) {
  ts::TempDir dir;
  EXPECT_FALSE(engine::read_installed(dir.path()));
  // A folder where the file should be counts as no record, the same as a missing file.
  fs::create_directories(dir / ".tarvessin/installed.json");  // a folder
  EXPECT_FALSE(engine::read_installed(dir.path()));
  ts::TempDir other;
  ts::write_file(other / ".tarvessin/installed.json", state(kManifestJson, "{}"));
  EXPECT_TRUE(engine::read_installed(other.path()));
  // An empty file is no record either, even after a valid one was read.
  ts::write_file(other / ".tarvessin/installed.json", "");
  EXPECT_FALSE(engine::read_installed(other.path()));
}

TEST(Installed, StampsFollowTheFileSystem) {
  ts::TempDir dir;
  const fs::path f = dir / "f";
  ts::write_file(f, "12345");
  // The stamp is whole nanoseconds since the epoch: 1'700'000'000 s * 1e9 + 123'456'789 ns =
  // 1'700'000'000'123'456'789.
  set_mtime(f, 1'700'000'000, 123'456'789);
  auto s = engine::stamp_of(f);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size, 5u);
  EXPECT_EQ(s->modified, static_cast<engine::Nanoseconds128>(1'700'000'000'123'456'789ull));

  fs::create_symlink(f, dir / "link");
  // stamp_of follows symlinks, so a link's stamp is its target's.
  EXPECT_EQ(engine::stamp_of(dir / "link"), s);

  set_mtime(f, 0, 0);
  ASSERT_TRUE(engine::stamp_of(f));
  EXPECT_EQ(engine::stamp_of(f)->modified, 0u);

  // -1 s plus 999'999'999 ns is 1 ns before the epoch, which the unsigned nanosecond count cannot
  // hold, so no stamp is taken.
  set_mtime(f, -1, 999'999'999);
  EXPECT_FALSE(engine::stamp_of(f));
  EXPECT_FALSE(engine::stamp_of(dir / "missing"));
  fs::remove(f);
  EXPECT_FALSE(engine::stamp_of(dir / "link"));  // broken link
}

TEST(Installed, InstalledFromStampsOnlyPresentFiles) {
  ts::TempDir dir;
  ts::write_file(dir / "a/b.bin", "abc");
  engine::Manifest m;
  m.format = 1;
  m.files = {{"a/b.bin", 3, "h", {}}, {"gone.bin", 1, "h", {}}};
  // Only paths present on disk get a stamp; "gone.bin" is skipped, but the manifest is kept with
  // both entries.
  const engine::Installed in = engine::installed_from(dir.path(), m);
  EXPECT_EQ(in.stamps.size(), 1u);
  EXPECT_EQ(in.stamps.at("a/b.bin"), *engine::stamp_of(dir / "a/b.bin"));
  EXPECT_EQ(in.manifest.files.size(), 2u);
}

TEST(Installed, Paths) {
  const fs::path d = "/games/G";
  EXPECT_EQ(engine::join_manifest_path(d, "a/b"), fs::path("/games/G/a/b"));
  // A trailing slash on the folder gives the same joined path.
  EXPECT_EQ(engine::join_manifest_path("/games/G/", "a/b"), fs::path("/games/G/a/b"));
  EXPECT_EQ(engine::join_manifest_path(d, "file"), fs::path("/games/G/file"));
  EXPECT_EQ(engine::chunk_store_dir(d), fs::path("/games/G/.tarvessin/chunks"));
  EXPECT_EQ(engine::installed_json_path(d), fs::path("/games/G/.tarvessin/installed.json"));
  EXPECT_EQ(engine::join_safe_manifest_path(d, "a/b"), fs::path("/games/G/a/b"));
  // The safe join rejects parent escapes, absolute paths, empty components and the empty path;
  // "a/../../x" climbs above the folder.
  for (const char* bad : {"../etc/passwd", "/etc/passwd", "a//b", "", "a/../../x"})
    EXPECT_FALSE(engine::join_safe_manifest_path(d, bad)) << bad;
}

}  // namespace
