#include "engine/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/installed.h"
#include "engine/manifest_path.h"
#include "tests/engine/content_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace content_fixture;
using engine::ChunkSource;
using testing_support::TempDir;

constexpr std::size_t MiB = 1u << 20;

struct Outcome {
  // The result points into the manifest it was made for, so the two stay together.
  std::unique_ptr<const engine::Manifest> manifest;
  base::Result<engine::ScanResult> result;
  Recorder rec;
};

Outcome scan(const fs::path& dir, const engine::Manifest& m, bool repair,
             const std::atomic<bool>& cancel = false) {
  Recorder rec;
  auto kept = std::make_unique<const engine::Manifest>(m);
  auto r = engine::scan_install_dir(content_fixture::game_folder(dir), kept->files, repair, cancel,
                                    rec.reporter());
  return Outcome{std::move(kept), std::move(r), rec};
}

// The sources a hashed file gives: every piece at its offset, by the chunker's own cuts.
void expect_pieces_from(const engine::ChunkSources& sources, const fs::path& file, const std::string& bytes) {
  const engine::FileEntry f = entry_for("x", bytes);
  std::uint64_t at = 0;
  for (const engine::Chunk& c : f.chunks) {
    auto it = sources.find(c.hash);
    ASSERT_NE(it, sources.end()) << c.hash;
    EXPECT_EQ(it->second, ChunkSource::in_file(file, at));
    at += c.size;
  }
}

class Scan : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir = tmp / "game";
  // Three files of several pieces each and a small one.
  std::vector<Content> v1 = {
      {"game.bin", random_bytes(9 * MiB + 123, 1)},
      {"data/a.pak", random_bytes(7 * MiB, 2)},
      {"data/b.pak", random_bytes(6 * MiB + 5, 3)},
      {"readme.txt", "hello\n"},
  };
  void install(const std::vector<Content>& files) {
    write_tree(dir, files);
    record_installed(dir, manifest_of(files));
  }
};

TEST_F(Scan, UpdateTrustsUnchangedFilesWithoutReadingThem) {
  install(v1);
  const engine::Manifest m = manifest_of(v1);
  // Same length and last-write time, other bytes: reading the file would make it not unchanged and
  // give sources with other hashes.
  const std::string other = random_bytes(v1[1].bytes.size(), 99);
  swap_content_keep_stamp(dir / "data" / "a.pak", other);

  Outcome o = scan(dir, m, false);
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_EQ(o.result->unchanged,
            (std::unordered_set<std::string_view>{"game.bin", "data/a.pak", "data/b.pak", "readme.txt"}));
  expect_pieces_from(o.result->sources, dir / "data" / "a.pak", v1[1].bytes);
  for (const engine::Chunk& c : entry_for("x", other).chunks)
    EXPECT_FALSE(o.result->sources.contains(c.hash));
  // Nothing was queued for hashing.
  const auto reports = o.rec.of("scan");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].done, 0u);
  EXPECT_EQ(reports[0].total, 0u);
}

TEST_F(Scan, UpdateHashesAFileWhoseStampChanged) {
  install(v1);
  const engine::Manifest m = manifest_of(v1);
  const fs::path b = dir / "data" / "b.pak";
  set_mtime(b, {mtime_of(b).tv_sec + 10, 0});

  Outcome o = scan(dir, m, false);
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_TRUE(o.result->unchanged.contains("data/b.pak"));
  const auto reports = o.rec.of("scan");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().total, v1[2].bytes.size());
  EXPECT_EQ(reports.back().done, v1[2].bytes.size());
  expect_pieces_from(o.result->sources, dir / "data" / "a.pak", v1[1].bytes);  // trusted, unread
}

TEST_F(Scan, RepairHashesEveryFileAndIgnoresTheInstalledState) {
  std::vector<Content> old = v1;
  old.push_back({"old/leftover.bin", random_bytes(3 * MiB, 7)});
  install(old);
  const engine::Manifest m = manifest_of(v1);
  const std::string other = random_bytes(v1[1].bytes.size(), 99);
  swap_content_keep_stamp(dir / "data" / "a.pak", other);

  Outcome o = scan(dir, m, true);
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_EQ(o.result->unchanged,
            (std::unordered_set<std::string_view>{"game.bin", "data/b.pak", "readme.txt"}));
  expect_pieces_from(o.result->sources, dir / "data" / "a.pak", other);
  expect_pieces_from(o.result->sources, dir / "game.bin", v1[0].bytes);
  for (const engine::Chunk& c : entry_for("x", old.back().bytes).chunks)
    EXPECT_FALSE(o.result->sources.contains(c.hash));

  std::uint64_t total = 0;
  for (const Content& c : v1) total += c.bytes.size();
  const auto reports = o.rec.of("scan");
  EXPECT_EQ(reports.front().total, total);
  EXPECT_EQ(reports.front().done, 0u);
  EXPECT_EQ(reports.back().done, total);  // runs on across files
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].done, reports[i - 1].done);
}

TEST_F(Scan, TrustedFileWithANewHashIsNotReadAndNotUnchanged) {
  install(v1);
  std::vector<Content> v2 = v1;
  v2[0].bytes = random_bytes(v1[0].bytes.size(), 50);
  Outcome o = scan(dir, manifest_of(v2), false);
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_FALSE(o.result->unchanged.contains("game.bin"));
  expect_pieces_from(o.result->sources, dir / "game.bin", v1[0].bytes);
  EXPECT_EQ(o.rec.of("scan").front().total, 0u);
}

TEST_F(Scan, FileOfThePreviousManifestOnlyGivesSources) {
  std::vector<Content> old = v1;
  old.push_back({"old/leftover.bin", random_bytes(3 * MiB, 7)});
  old.push_back({"old/touched.bin", random_bytes(2 * MiB, 8)});
  install(old);
  const fs::path touched = dir / "old" / "touched.bin";
  set_mtime(touched, {mtime_of(touched).tv_sec - 100, 0});

  Outcome o = scan(dir, manifest_of(v1), false);
  ASSERT_TRUE(o.result) << o.result.error().text();
  expect_pieces_from(o.result->sources, dir / "old" / "leftover.bin", old[4].bytes);  // trusted
  expect_pieces_from(o.result->sources, touched, old[5].bytes);                       // hashed
  EXPECT_EQ(o.rec.of("scan").front().total, old[5].bytes.size());
  EXPECT_FALSE(o.result->unchanged.contains("old/touched.bin"));
}

TEST_F(Scan, WhichSourceWins) {
  // The same bytes in the store, in a hashed file and in a trusted one.
  const std::string shared = random_bytes(2 * MiB, 11);
  const engine::FileEntry one = entry_for("x", shared);
  ASSERT_EQ(one.chunks.size(), 1u);
  const std::string& h = one.chunks[0].hash.text();

  std::vector<Content> files = {{"a.bin", shared}, {"b.bin", shared}, {"c.bin", shared}};
  install(files);
  set_mtime(dir / "a.bin", {1, 0});  // hashed: its stamp no longer matches
  {
    Outcome o = scan(dir, manifest_of(files), false);
    ASSERT_TRUE(o.result) << o.result.error().text();
    EXPECT_EQ(o.result->sources.at(h), ChunkSource::in_file(dir / "b.bin", 0));  // trusted beats hashed
  }
  {
    Outcome o = scan(dir, manifest_of(files), true);
    ASSERT_TRUE(o.result) << o.result.error().text();
    EXPECT_EQ(o.result->sources.at(h), ChunkSource::in_file(dir / "a.bin", 0));  // earlier path order
  }
  testing_support::write_file(engine::chunk_store_dir(dir) / h, shared);
  for (bool repair : {false, true}) {
    Outcome o = scan(dir, manifest_of(files), repair);
    ASSERT_TRUE(o.result) << o.result.error().text();
    EXPECT_EQ(o.result->sources.at(h), ChunkSource::stored(engine::chunk_store_dir(dir) / h));
  }
}

TEST_F(Scan, ChunkStoreNames) {
  fs::create_directories(engine::chunk_store_dir(dir));
  const std::string hex(64, 'a');
  const std::string upper(64, 'B');
  const fs::path store = engine::chunk_store_dir(dir);
  for (const std::string& name :
       {hex, hex + ".tmp", std::string(63, 'c'), std::string(65, 'd'), upper, std::string(63, 'e') + "g"})
    testing_support::write_file(store / name, "x");
  fs::create_directories(store / std::string(64, 'f'));  // type is not looked at

  Outcome o = scan(dir, manifest_of({}), false);
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_EQ(o.result->sources.size(), 3u);
  EXPECT_EQ(o.result->sources.at(hex), ChunkSource::stored(store / hex));
  EXPECT_EQ(o.result->sources.at(upper), ChunkSource::stored(store / upper));
  EXPECT_TRUE(o.result->sources.contains(std::string(64, 'f')));
}

TEST_F(Scan, AbsentPre1970AndEmptyFiles) {
  std::vector<Content> files = {{"missing.bin", "abc"}, {"old.bin", random_bytes(MiB, 4)}, {"empty.bin", ""}};
  fs::create_directories(dir);
  testing_support::write_file(dir / "old.bin", files[1].bytes);
  set_mtime(dir / "old.bin", {-86400 * 365, 0});
  testing_support::write_file(dir / "empty.bin", "");

  Outcome o = scan(dir, manifest_of(files), true);
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_EQ(o.result->unchanged, (std::unordered_set<std::string_view>{"empty.bin"}));
  EXPECT_TRUE(o.result->sources.empty());
  const auto reports = o.rec.of("scan");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].total, 0u);
}

TEST_F(Scan, UnsafePathsFromInstalledJsonAreNeverOpened) {
  // A previous state that names a file outside the folder, with a stamp that would trust it.
  testing_support::write_file(tmp / "outside.bin", random_bytes(2 * MiB, 5));
  fs::create_directories(engine::chunk_store_dir(dir));
  engine::Installed prev;
  prev.manifest = manifest_of({{"../outside.bin", random_bytes(2 * MiB, 5)}});
  prev.stamps["../outside.bin"] = *engine::stamp_of(tmp / "outside.bin");
  ASSERT_TRUE(engine::write_installed(dir, prev));

  Outcome o = scan(dir, manifest_of({}), false);
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_TRUE(o.result->sources.empty());
}

// Paths given twice: in the new manifest the later entry counts, in the previous one the first.
// Enough files that their metadata is read on several threads; the previous paths handed on are
// exactly the files that left the manifest and stay inside the folder, in an update and a repair.
TEST_F(Scan, RepeatedPathsManyFilesAndTheFilesThatLeft) {
  std::vector<Content> many;
  for (int i = 0; i < 1500; ++i)
    many.push_back({"many/" + std::to_string(i % 7) + "/f" + std::to_string(i), std::to_string(i)});
  const Content a{"a.bin", random_bytes(2 * MiB, 21)};
  const Content b{"b.bin", random_bytes(MiB, 22)};
  const Content gone{"gone.bin", random_bytes(MiB, 23)};
  std::vector<Content> on_disk = many;
  on_disk.insert(on_disk.end(), {a, b, gone});
  write_tree(dir, on_disk);
  fs::create_directories(engine::chunk_store_dir(dir));

  engine::FileEntry bogus = entry_for("a.bin", random_bytes(2 * MiB, 24));
  engine::Installed prev = engine::installed_from(dir, manifest_of(many));
  prev.manifest.files.push_back(entry_for(a.path, a.bytes));
  prev.manifest.files.push_back(bogus);
  prev.manifest.files.push_back(entry_for(gone.path, gone.bytes));
  prev.manifest.files.push_back(entry_for("../outside.bin", gone.bytes));
  prev.stamps["a.bin"] = *engine::stamp_of(dir / "a.bin");
  prev.stamps["gone.bin"] = *engine::stamp_of(dir / "gone.bin");
  ASSERT_TRUE(engine::write_installed(dir, prev));

  engine::Manifest next = manifest_of(many);
  next.files.insert(next.files.begin(), bogus);
  next.files.push_back(entry_for(b.path, b.bytes));
  next.files.push_back(entry_for(a.path, a.bytes));
  Outcome o = scan(dir, next, false);
  ASSERT_TRUE(o.result) << o.result.error().text();

  EXPECT_EQ(o.result->unchanged.size(), many.size() + 2);
  EXPECT_TRUE(o.result->unchanged.contains("a.bin"));  // trusted: its first previous entry matches
  EXPECT_TRUE(o.result->unchanged.contains("b.bin"));  // hashed
  EXPECT_EQ(o.rec.of("scan").front().total, b.bytes.size());
  // The stamps go by place in the new manifest, at the later entry of a path.
  const auto stamp_at_path = [&](const std::string& path) -> std::optional<engine::Stamp> {
    for (std::size_t i = next.files.size(); i-- > 0;)
      if (next.files[i].path == path) return o.result->stamps.at(i);
    return std::nullopt;
  };
  for (const Content& c : many) ASSERT_EQ(stamp_at_path(c.path), *engine::stamp_of(dir / c.path)) << c.path;
  EXPECT_EQ(stamp_at_path("a.bin"), *engine::stamp_of(dir / "a.bin"));
  expect_pieces_from(o.result->sources, dir / "a.bin", a.bytes);
  expect_pieces_from(o.result->sources, dir / "gone.bin", gone.bytes);  // trusted, previous manifest only
  for (const engine::Chunk& c : bogus.chunks) EXPECT_FALSE(o.result->sources.contains(c.hash));
  ASSERT_TRUE(o.result->previous_paths);
  EXPECT_EQ(*o.result->previous_paths, std::vector<std::string>{"gone.bin"});

  // A repair trusts nothing the record says and takes no source from a file that left, yet hands
  // on the same files that left it: the apply step deletes them, and no part may take their names.
  Outcome repaired = scan(dir, next, true);
  ASSERT_TRUE(repaired.result) << repaired.result.error().text();
  for (const engine::Chunk& c : entry_for(gone.path, gone.bytes).chunks)
    EXPECT_FALSE(repaired.result->sources.contains(c.hash));
  ASSERT_TRUE(repaired.result->previous_paths);
  EXPECT_EQ(*repaired.result->previous_paths, std::vector<std::string>{"gone.bin"});
}

TEST_F(Scan, FailuresAndTheirTexts) {
  {
    // A folder where a file should be: the open fails.
    fs::create_directories(dir / "game.bin" / "sub");
    Outcome o = scan(dir, manifest_of({{"game.bin", "x"}}), true);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().text(), "Is a directory (os error 21)");
  }
  {
    // A file whose reading fails while it is cut: the install folder may be a link, and this one
    // leads where such a file is.
    TempDir t2;
    fs::create_symlink("/proc/self", t2 / "g");
    Outcome o = scan(t2 / "g", manifest_of({{"mem", "x"}}), true);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().text(),
              "ввод-вывод: Input/output error (os error 5): Input/output error (os error 5)");
  }
}

TEST_F(Scan, FifoInAFilesPlaceReadsAsEmptyInsteadOfBlocking) {
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "game.bin").c_str(), 0644), 0);
  testing_support::write_file(dir / "empty.bin", "");
  Outcome o = scan(dir, manifest_of({{"game.bin", "x"}, {"empty.bin", ""}}), true);
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_EQ(o.result->unchanged, (std::unordered_set<std::string_view>{"empty.bin"}));
}

TEST_F(Scan, CancelAlreadySetStopsAfterTheFirstPiece) {
  install(v1);
  set_mtime(dir / "game.bin", {5, 0});
  set_mtime(dir / "data" / "a.pak", {5, 0});
  const std::atomic<bool> cancel{true};
  Outcome o = scan(dir, manifest_of(v1), false, cancel);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(), "ввод-вывод: cancelled: cancelled");
  // "scan" was announced with the total of both queued files, and no piece was reported.
  ASSERT_EQ(o.rec.seen->size(), 1u);
  EXPECT_EQ((*o.rec.seen)[0].phase, "scan");
  EXPECT_EQ((*o.rec.seen)[0].total, v1[0].bytes.size() + v1[1].bytes.size());
}

TEST_F(Scan, CancelWithNothingOrOnlyEmptyFilesQueuedIsPlain) {
  const std::atomic<bool> cancel{true};
  fs::create_directories(dir);
  testing_support::write_file(dir / "empty.bin", "");
  for (const std::vector<Content>& files :
       {std::vector<Content>{}, std::vector<Content>{{"empty.bin", ""}}}) {
    Outcome o = scan(dir, manifest_of(files), true, cancel);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().text(), "cancelled");
    EXPECT_EQ(o.rec.of("scan").size(), 1u);
  }
}

TEST_F(Scan, CancelDuringHashingEndsAtTheNextPiece) {
  write_tree(dir, v1);
  std::atomic<bool> cancel{false};
  Recorder rec;
  *rec.on_report = [&](const Recorder::Seen& s) {
    if (s.done > 0) cancel = true;
  };
  auto r = engine::scan_install_dir(content_fixture::game_folder(dir), manifest_of(v1).files, true, cancel,
                                    rec.reporter());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ввод-вывод: cancelled: cancelled");
  const auto reports = rec.of("scan");
  ASSERT_EQ(reports.size(), 2u);  // the announcement and the one piece
  // The first queued path is "data/a.pak"; its first piece was the only one counted.
  EXPECT_EQ(reports[1].done, entry_for("x", v1[1].bytes).chunks[0].size);
}

// Bytes whose gear hash almost never meets a mask (zero runs with a counter every 4 KiB), so that
// nearly every piece is cut at the maximum size, and every piece differs from the others.
std::string sparse_bytes(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 4 <= n; i += 4096) {
    const std::uint32_t v = seed + static_cast<std::uint32_t>(i / 4096);
    std::memcpy(s.data() + i, &v, 4);
  }
  return s;
}

TEST_F(Scan, CutsMatchTheChunkerAtEverySizeEdge) {
  // Lengths around the minimum, odd lengths, pieces at the maximum size, and files longer than the
  // scan's read-ahead, which it wraps round its buffer: the pieces are exactly the chunker's.
  const std::size_t min = engine::CHUNK_PARAMS.min_size, max = engine::CHUNK_PARAMS.max_size;
  std::vector<Content> files = {
      {"a/one", random_bytes(1, 1)},
      {"a/below-min", random_bytes(min - 1, 2)},
      {"a/min", random_bytes(min, 3)},
      {"a/min-plus-one", random_bytes(min + 1, 4)},
      {"a/odd", random_bytes(min + 4097, 5)},
      {"b/max", sparse_bytes(max, 10)},
      {"b/max-plus-one", sparse_bytes(max + 1, 20)},
      {"b/long-sparse", sparse_bytes(3 * max + 12345, 30)},
      {"c/long-random", random_bytes(70 * MiB + 3, 6)},
  };
  write_tree(dir, files);
  Outcome o = scan(dir, manifest_of(files), true);
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_EQ(o.result->unchanged.size(), files.size());
  std::size_t at_max = 0;
  for (const Content& c : files) {
    SCOPED_TRACE(c.path);
    expect_pieces_from(o.result->sources, engine::join_manifest_path(dir, c.path), c.bytes);
    for (const engine::Chunk& ch : entry_for(c.path, c.bytes).chunks) at_max += ch.size == max;
  }
  EXPECT_GE(at_max, 4u);  // the sparse files did reach the maximum-size cut
}

TEST_F(Scan, ResultMatchesTheChunkerOverManyFiles) {
  // Many files through the one pipeline: every piece lands at its offset, every file is unchanged.
  std::vector<Content> files;
  for (int i = 0; i < 12; ++i)
    files.push_back(
        {"f/" + std::to_string(i), random_bytes(static_cast<std::size_t>(i) * 700'000 + 3, 100 + i)});
  write_tree(dir, files);
  // The whole-file hashes the manifest carries come from b3sum, the independent peer.
  engine::Manifest m = manifest_of(files);
  for (engine::FileEntry& f : m.files) {
    const auto r =
        testing_support::run({"b3sum", "--no-names", engine::join_manifest_path(dir, f.path).string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    f.hash = r.out.substr(0, 64);
  }
  Outcome o = scan(dir, m, true);
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_EQ(o.result->unchanged.size(), files.size());
  for (const Content& c : files)
    expect_pieces_from(o.result->sources, engine::join_manifest_path(dir, c.path), c.bytes);
}

}  // namespace
