#include "engine/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/installed.h"
#include "engine/manifest_path.h"
#include "engine/rebuild.h"
#include "engine/scan.h"
#include "tests/engine/content_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace content_fixture;
using engine::ChunkSource;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::size_t MiB = 1u << 20;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class Apply : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir = tmp / "game";
  fs::path store = engine::chunk_store_dir(dir);
  std::vector<Content> v1 = {
      {"game.bin", random_bytes(9 * MiB + 123, 1)},
      {"data/a.pak", random_bytes(7 * MiB, 2)},
      {"data/b.pak", random_bytes(6 * MiB + 5, 3)},
      {"readme.txt", "hello\n"},
  };
  Recorder rec;

  void SetUp() override { fs::create_directories(store); }

  // Sources as the job hands them over: the scan's, plus every chunk of `downloaded` in the store.
  engine::ChunkSources sources_from_store() {
    engine::ChunkSources s;
    for (const auto& e : fs::directory_iterator(store))
      s.emplace(e.path().filename().string(), ChunkSource::stored(e.path()));
    return s;
  }

  base::Result<void> apply(const engine::Manifest& m, const engine::ChunkSources& s,
                           const std::unordered_set<std::string_view>& unchanged = {},
                           const std::atomic<bool>& cancel = false) {
    return engine::apply_install(content_fixture::game_folder(dir), m,
                                 engine::ScanResult{s, unchanged, rec.reporter(), {}, {}}, cancel);
  }

  void expect_tree(const std::vector<Content>& files) {
    for (const Content& c : files)
      EXPECT_EQ(read_file(engine::join_manifest_path(dir, c.path)), c.bytes) << c.path;
  }
};

TEST_F(Apply, FreshInstallFromTheChunkStore) {
  for (const Content& c : v1) store_chunks(dir, c);
  const engine::Manifest m = manifest_of(v1);
  auto r = apply(m, sources_from_store());
  ASSERT_TRUE(r) << r.error().text();

  expect_tree(v1);
  EXPECT_EQ(mode_of(dir / "game.bin"), 0755u);
  EXPECT_EQ(mode_of(dir / "data" / "a.pak"), 0644u);
  EXPECT_EQ(mode_of(dir / "readme.txt"), 0644u);
  EXPECT_TRUE(part_files(dir).empty());
  EXPECT_FALSE(fs::exists(store));

  const auto installed = engine::read_installed(dir);
  ASSERT_TRUE(installed);
  EXPECT_EQ(engine::installed_json_text(*installed),
            engine::installed_json_text(engine::installed_from(dir, m)));
  EXPECT_EQ(installed->stamps.size(), v1.size());

  std::uint64_t total = 0;
  for (const Content& c : v1) total += c.bytes.size();
  ASSERT_GE(rec.seen->size(), 2u);
  EXPECT_EQ(rec.seen->front().phase, "apply");
  EXPECT_EQ(rec.seen->front().done, 0u);
  EXPECT_EQ(rec.seen->front().total, total);
  EXPECT_EQ(rec.seen->back().phase, "done");
  EXPECT_EQ(rec.seen->back().done, total);
  EXPECT_EQ(rec.seen->back().total, total);
}

TEST_F(Apply, UpdateThroughTheScanRebuildsFromOldContentAndDeletesLeftFiles) {
  std::vector<Content> old = v1;
  old.push_back({"gone.bin", random_bytes(MiB, 9)});
  write_tree(dir, old);
  record_installed(dir, manifest_of(old));

  // v2: game.bin keeps its pieces in another order plus new bytes (only those come from the store),
  // a.pak is unchanged, b.pak is gone, a new file appears.
  const std::string& g = v1[0].bytes;
  const engine::FileEntry g1 = entry_for("x", g);
  ASSERT_GE(g1.chunks.size(), 2u);
  const std::size_t first = g1.chunks[0].size;
  const std::string fresh = random_bytes(2 * MiB, 77);
  std::vector<Content> v2 = {
      {"game.bin", g.substr(first) + g.substr(0, first) + fresh},
      v1[1],
      {"new/c.pak", fresh},
      {"readme.txt", "hello\n"},
  };
  const engine::Manifest m2 = manifest_of(v2, "2.0");
  store_chunks(dir, {"fresh", fresh});

  const std::atomic<bool> no{false};
  auto scanned =
      engine::scan_install_dir(content_fixture::game_folder(dir), m2.files, false, no, rec.reporter());
  ASSERT_TRUE(scanned) << scanned.error().text();
  EXPECT_EQ(scanned->unchanged, (std::unordered_set<std::string_view>{"data/a.pak", "readme.txt"}));
  // What the download would add: the chunks with no local source (pieces cut anew where the
  // content was rearranged).
  std::size_t downloaded = 0, needed = 0;
  for (const Content& c : v2) {
    if (scanned->unchanged.contains(c.path)) continue;
    std::uint64_t at = 0;
    for (const engine::Chunk& ch : entry_for(c.path, c.bytes).chunks) {
      ++needed;
      if (!scanned->sources.contains(ch.hash)) {
        write_file(store / ch.hash.text(), c.bytes.substr(at, ch.size));
        scanned->sources.emplace(ch.hash, ChunkSource::stored(store / ch.hash.text()));
        ++downloaded;
      }
      at += ch.size;
    }
  }
  EXPECT_LT(downloaded, needed);
  auto r = engine::apply_install(content_fixture::game_folder(dir), m2, std::move(*scanned), no);
  ASSERT_TRUE(r) << r.error().text();

  expect_tree(v2);
  EXPECT_FALSE(fs::exists(dir / "gone.bin"));
  EXPECT_FALSE(fs::exists(dir / "data" / "b.pak"));
  EXPECT_EQ(engine::read_installed(dir)->manifest.version, "2.0");
  EXPECT_FALSE(fs::exists(store));

  // The next update trusts everything it wrote.
  Recorder again;
  auto rescan =
      engine::scan_install_dir(content_fixture::game_folder(dir), m2.files, false, no, again.reporter());
  ASSERT_TRUE(rescan);
  EXPECT_EQ(rescan->unchanged.size(), v2.size());
  EXPECT_EQ(again.of("scan").front().total, 0u);
}

TEST_F(Apply, NothingToRebuild) {
  std::vector<Content> old = v1;
  old.push_back({"gone.bin", "bye"});
  old.push_back({"gone-dir", ""});
  old.push_back({"already-gone", ""});
  write_tree(dir, old);
  record_installed(dir, manifest_of(old));
  // Left files that are a folder now, or already gone: ignored.
  fs::remove(dir / "gone-dir");
  fs::create_directories(dir / "gone-dir" / "x");
  fs::remove(dir / "already-gone");
  write_file(store / std::string(64, 'a'), "leftover");
  std::unordered_set<std::string_view> all;
  for (const Content& c : v1) all.insert(c.path);

  auto r = apply(manifest_of(v1, "1.1"), {}, all);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(fs::exists(dir / "gone.bin"));
  EXPECT_TRUE(fs::is_directory(dir / "gone-dir" / "x"));
  EXPECT_EQ(engine::read_installed(dir)->manifest.version, "1.1");
  EXPECT_FALSE(fs::exists(store));
  EXPECT_TRUE(part_files(dir).empty());
  ASSERT_EQ(rec.seen->size(), 2u);
  EXPECT_EQ(rec.seen->at(0).phase, "apply");
  EXPECT_EQ(rec.seen->at(0).total, 0u);
  EXPECT_EQ(rec.seen->at(1).phase, "done");
  EXPECT_EQ(rec.seen->at(1).done, 0u);
  EXPECT_EQ(rec.seen->at(1).total, 0u);
}

TEST_F(Apply, EmptyFileAndAChunkSharedByTwoFiles) {
  const std::string shared = random_bytes(2 * MiB, 21);
  std::vector<Content> files = {{"empty.bin", ""}, {"one.bin", shared}, {"two.bin", shared}};
  store_chunks(dir, files[1]);
  auto r = apply(manifest_of(files), sources_from_store());
  ASSERT_TRUE(r) << r.error().text();
  expect_tree(files);
  EXPECT_EQ(fs::file_size(dir / "empty.bin"), 0u);
}

TEST_F(Apply, UnsafePathsInInstalledJsonAreNotDeleted) {
  write_file(tmp / "victim.txt", "keep me");
  engine::Installed prev;
  prev.manifest = manifest_of({{"../victim.txt", "keep me"}, {"/abs", "x"}});
  ASSERT_TRUE(engine::write_installed(dir, prev));
  auto r = apply(manifest_of({}), {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_file(tmp / "victim.txt"), "keep me");
}

TEST_F(Apply, CancelDuringAssembly) {
  std::vector<Content> old = {{"game.bin", "old exe"}, {"data/a.pak", "old a"}};
  write_tree(dir, old);
  record_installed(dir, manifest_of(old));
  const std::string installed_before = read_file(engine::installed_json_path(dir));
  for (const Content& c : v1) store_chunks(dir, c);
  const auto stored_before = std::distance(fs::directory_iterator(store), fs::directory_iterator());

  // Cancel once the first file ("game.bin") is done and one chunk of the second was written.
  std::atomic<bool> cancel{false};
  const engine::Manifest m = manifest_of(v1);
  const std::uint64_t stop_at = v1[0].bytes.size() + m.files[1].chunks[0].size;
  *rec.on_report = [&](const Recorder::Seen& s) {
    if (s.phase == "apply" && s.done >= stop_at) cancel = true;
  };
  auto r = apply(m, sources_from_store(), {}, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cancelled");

  expect_tree(old);  // targets untouched
  EXPECT_EQ(part_files(dir), (std::vector<std::string>{"data/a.pak.qxpart", "game.bin.qxpart"}));
  EXPECT_EQ(read_file(dir / "game.bin.qxpart"), v1[0].bytes);
  EXPECT_EQ(read_file(dir / "data" / "a.pak.qxpart"), v1[1].bytes.substr(0, m.files[1].chunks[0].size));
  EXPECT_EQ(read_file(engine::installed_json_path(dir)), installed_before);
  EXPECT_EQ(std::distance(fs::directory_iterator(store), fs::directory_iterator()), stored_before);
  EXPECT_EQ(rec.of("done").size(), 0u);
}

TEST_F(Apply, TargetThatCannotBeReplaced) {
  std::vector<Content> old = {{"data/a.pak", "old a"}, {"readme.txt", "old readme"}, {"gone.bin", "gone"}};
  write_tree(dir, old);
  record_installed(dir, manifest_of(old));
  const std::string installed_before = read_file(engine::installed_json_path(dir));
  // A non-empty folder where data/b.pak goes.
  write_file(dir / "data" / "b.pak" / "inside", "x");
  for (const Content& c : v1) store_chunks(dir, c);
  const auto stored_before = std::distance(fs::directory_iterator(store), fs::directory_iterator());

  auto r = apply(manifest_of(v1), sources_from_store());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "in-use: " + (dir / "data" / "b.pak").string() + ": Is a directory (os error 21)");
  // Replaced up to the failing one; it and the later ones stay as parts.
  EXPECT_EQ(read_file(dir / "game.bin"), v1[0].bytes);
  EXPECT_EQ(read_file(dir / "data" / "a.pak"), v1[1].bytes);
  EXPECT_EQ(read_file(dir / "readme.txt"), "old readme");
  EXPECT_EQ(part_files(dir), (std::vector<std::string>{"data/b.pak.qxpart", "readme.txt.qxpart"}));
  EXPECT_EQ(read_file(dir / "data" / "b.pak.qxpart"), v1[2].bytes);
  EXPECT_EQ(read_file(dir / "gone.bin"), "gone");
  EXPECT_EQ(read_file(engine::installed_json_path(dir)), installed_before);
  // The store as it was, but for the chunks that became a replaced target whole.
  std::ptrdiff_t became_targets = 0;
  for (const Content& c : {v1[0], v1[1]}) became_targets += entry_for(c.path, c.bytes).chunks.size() == 1;
  EXPECT_EQ(std::distance(fs::directory_iterator(store), fs::directory_iterator()),
            stored_before - became_targets);
}

// A file made of one chunk that this job downloaded becomes its target without a copy, as a second
// name of the store file; once a job ends, whatever ended it, no installed file may still share its
// bytes with the store (a later write to the store or to the game would reach both). That the
// target is the download's own file and not a copy is checked too, or a file system without links
// would pass.
TEST_F(Apply, AfterAFailedApplyNoInstalledFileSharesItsInodeWithTheStore) {
  struct Case {
    const char* name;
    std::function<void()> block;
    std::string error;
  };
  const Case cases[] = {
      {"a rename fails", [&] { write_file(dir / "two.bin" / "inside", "x"); },
       "in-use: " + (dir / "two.bin").string() + ": Is a directory (os error 21)"},
      {"the state write fails",
       [&] { write_file(engine::state_dir(dir) / "installed.json.tmp" / "blocker", "x"); },
       "Is a directory (os error 21)"},
  };
  const std::vector<Content> files = {{"one.bin", random_bytes(300 << 10, 31)},
                                      {"two.bin", random_bytes(301 << 10, 32)},
                                      {"data/three.bin", random_bytes(302 << 10, 33)}};
  const engine::Manifest m = manifest_of(files);
  std::vector<engine::Chunk> list;
  for (const engine::FileEntry& f : m.files) {
    ASSERT_EQ(f.chunks.size(), 1u) << f.path;
    list.push_back(f.chunks[0]);
  }
  const std::atomic<bool> no{false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(store);
    c.block();
    const platform::GameFolder folder = content_fixture::game_folder(dir);
    engine::ScanResult scan{{}, {}, rec.reporter(), {}, {}};
    engine::ChunkArrivals arrivals(list.size());
    engine::Rebuild rebuild(folder, m, scan.sources, scan.unchanged, no);
    rebuild.await(list, arrivals);
    rebuild.start();
    // Each chunk stored as the download stores it: a fresh file, then its name.
    std::map<std::string, ino_t> made;  // the download's own file of each path
    for (std::size_t i = 0; i < files.size(); ++i) {
      const fs::path tmp_name = store / (list[i].hash.text() + ".tmp");
      write_file(tmp_name, files[i].bytes);
      struct stat st {};
      ASSERT_EQ(::stat(tmp_name.c_str(), &st), 0);
      made[files[i].path] = st.st_ino;
      fs::rename(tmp_name, store / list[i].hash.text());
      arrivals.stored(i, {.device = st.st_dev, .number = st.st_ino});
    }
    auto r = engine::apply_install(folder, m, rebuild, scan);
    engine::wait_for_background_removals();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    std::size_t installed = 0;
    for (const Content& f : files) {
      const fs::path target = engine::join_manifest_path(dir, f.path);
      if (!fs::is_regular_file(target)) continue;
      ++installed;
      EXPECT_EQ(read_file(target), f.bytes) << f.path;
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, made[f.path]) << f.path << " was copied, not moved in from the store";
      EXPECT_EQ(st.st_nlink, 1u) << f.path;
    }
    EXPECT_GE(installed, 1u);
  }
}

// A process of the player's that swaps the store file `name` between a fresh copy of `victim` and
// a hard link to it, again and again, until it goes.
class StoreSwapper {
 public:
  StoreSwapper(const fs::path& victim, const fs::path& name) {
    thread_ = std::thread([this, victim, name] {
      const fs::path link = name.parent_path().parent_path().parent_path() / ".swap-link";
      const fs::path fresh = name.parent_path().parent_path().parent_path() / ".swap-fresh";
      while (!stop_.load()) {
        std::error_code ec;
        fs::create_hard_link(victim, link, ec);
        fs::rename(link, name, ec);
        fs::copy_file(victim, fresh, fs::copy_options::overwrite_existing, ec);
        fs::rename(fresh, name, ec);
      }
    });
  }
  ~StoreSwapper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The stage of the races below: a one-chunk game file and a file of the other process's with the
// same bytes (only its identity tells them apart), in memory, where a round costs no waits for the
// disk.
struct SwapRace {
  TempDir shm{"/dev/shm"};
  const fs::path game = shm / "game", chunks = engine::chunk_store_dir(game), victim = shm / "victim";
  const std::vector<Content> files;
  const engine::Manifest m;
  const std::string hash;

  explicit SwapRace(std::uint64_t seed)
      : files{{"game.bin", random_bytes(64 << 10, seed)}},
        m(manifest_of(files)),
        hash(m.files.at(0).chunks.at(0).hash.text()) {
    write_file(victim, files[0].bytes);
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  }

  void next_round() const {
    fs::remove_all(game);
    fs::create_directories(chunks);
  }

  // After a round: the game file is its own file, never the outside one, and the outside file's
  // mode is as it was.
  void expect_not_the_outside_file() const {
    struct stat installed {};
    struct stat outside {};
    ASSERT_EQ(::stat((game / "game.bin").c_str(), &installed), 0);
    ASSERT_EQ(::stat(victim.c_str(), &outside), 0);
    ASSERT_FALSE(installed.st_dev == outside.st_dev && installed.st_ino == outside.st_ino)
        << "the game file is the outside file";
    ASSERT_EQ(mode_of(victim), 0600u);
    ASSERT_EQ(mode_of(game / "game.bin"), 0755u);
    ASSERT_EQ(read_file(game / "game.bin"), files[0].bytes);
  }
};

// Another process swaps a stored chunk between a fresh copy and a hard link to a file of its own
// elsewhere while a one-chunk file is built from it: whichever the check saw and whichever the link
// met, the game file is never that outside file and its mode never changes. A race, so it runs a
// bounded number of rounds; with the fault, a checked fresh copy meets the outside file at the link
// in a good share of them. Here the store was left by an earlier job.
TEST_F(Apply, AStoreFileSwappedForAHardLinkNeverBecomesTheGameFile) {
  const SwapRace race(41);
  ASSERT_EQ(race.m.files[0].chunks.size(), 1u);
  const std::atomic<bool> no{false};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    race.next_round();
    store_chunks(race.game, race.files[0]);
    engine::ChunkSources sources;
    sources.emplace(race.hash, ChunkSource::stored(race.chunks / race.hash));
    base::Result<void> r;
    {
      StoreSwapper swapper(race.victim, race.chunks / race.hash);
      r = engine::apply_install(content_fixture::game_folder(race.game), race.m,
                                engine::ScanResult{sources, {}, rec.reporter(), {}, {}}, no);
    }
    engine::wait_for_background_removals();
    ASSERT_TRUE(r) << r.error().text();
    race.expect_not_the_outside_file();
    if (HasFatalFailure()) return;
  }
}

// The same race on a chunk this job has just downloaded, which the rebuild trusts without hashing
// it again as long as it is the very file the download made.
TEST_F(Apply, AChunkOfThisJobSwappedForAHardLinkNeverBecomesTheGameFile) {
  const SwapRace race(42);
  ASSERT_EQ(race.m.files[0].chunks.size(), 1u);
  const std::atomic<bool> no{false};
  // The last round has no swapper: left alone, the file the download made becomes the game file
  // as it is, without a copy.
  constexpr int rounds = 300;
  ino_t made_last = 0;
  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE(round);
    race.next_round();
    const platform::GameFolder folder = content_fixture::game_folder(race.game);
    engine::ScanResult scan{{}, {}, rec.reporter(), {}, {}};
    engine::ChunkArrivals arrivals(1);
    engine::Rebuild rebuild(folder, race.m, scan.sources, scan.unchanged, no);
    rebuild.await(race.m.files[0].chunks, arrivals);
    rebuild.start();
    // Stored as the download stores it: a fresh file, then its name.
    const fs::path made = race.chunks / (race.hash + ".tmp");
    write_file(made, race.files[0].bytes);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    made_last = st.st_ino;
    fs::rename(made, race.chunks / race.hash);
    base::Result<void> r;
    {
      std::optional<StoreSwapper> swapper;
      if (round < rounds) swapper.emplace(race.victim, race.chunks / race.hash);
      arrivals.stored(0, {.device = st.st_dev, .number = st.st_ino});
      r = engine::apply_install(folder, race.m, rebuild, scan);
    }
    engine::wait_for_background_removals();
    ASSERT_TRUE(r) << r.error().text();
    race.expect_not_the_outside_file();
    if (HasFatalFailure()) return;
  }
  struct stat installed {};
  ASSERT_EQ(::stat((race.game / "game.bin").c_str(), &installed), 0);
  EXPECT_EQ(installed.st_ino, made_last) << "copied, not moved";
}

// A name the system allows installs: where the part file's name with its suffix would be past the
// limit, the part takes a shorter one in the same folder, and a job that ends early leaves it there
// under that name.
TEST_F(Apply, NamesUpToTheSystemsLimitInstall) {
  const std::vector<Content> files = {
      {std::string(249, 'a'), random_bytes(3000, 51)},
      {"data/" + std::string(255, 'b'), random_bytes(2 * MiB, 52)},
      {"data/" + std::string(248, 'c'), "at the limit with its suffix"},
  };
  for (const Content& f : files) store_chunks(dir, f);
  const engine::Manifest m = manifest_of(files, "1.0", files[0].path);

  const std::atomic<bool> cancel{true};
  auto stopped = apply(m, sources_from_store(), {}, cancel);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "cancelled");
  const std::vector<std::string> parts = part_files(dir);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].find('/'), std::string::npos);
  EXPECT_LE(parts[0].size(), 255u);
  EXPECT_EQ(parts[0].substr(0, 200), files[0].path.substr(0, 200));

  auto r = apply(m, sources_from_store());
  ASSERT_TRUE(r) << r.error().text();
  expect_tree(files);
  EXPECT_EQ(mode_of(dir / files[0].path), 0755u);
  EXPECT_TRUE(part_files(dir).empty());
  EXPECT_EQ(engine::read_installed(dir)->stamps.size(), files.size());
}

// A manifest may ship "X.qxpart" beside "X", or a version may have shipped it: the part of X never
// takes that name, so building X neither deletes a file of the game nor one the rebuild reads, and
// a job that ends early leaves the installed version as it was. A repair too, whose scan reads no
// installed state, and whose new manifest may be a later version than the installed one.
TEST_F(Apply, PartFilesNeverTakeANameTheGameUses) {
  const std::string a = random_bytes(300 << 10, 61), b = random_bytes(200 << 10, 62),
                    c = random_bytes(400 << 10, 63);
  struct Case {
    const char* name;
    std::vector<Content> before, after;
    bool repair = false;
  };
  const Case cases[] = {
      {"shipped beside it, kept",
       {{"game.bin", a}, {"game.bin.qxpart", b}},
       {{"game.bin", c}, {"game.bin.qxpart", b}}},
      {"shipped beside it, leaving", {{"game.bin", a}, {"game.bin.qxpart", b}}, {{"game.bin", c}}},
      // A copy of another file gives no chunk a source of its own: only the installed state knows it.
      {"shipped beside it, a copy, leaving", {{"game.bin", a}, {"game.bin.qxpart", a}}, {{"game.bin", c}}},
      {"shipped beside it, new", {{"game.bin", a}}, {{"game.bin.qxpart", b}, {"game.bin", c}}},
      {"renamed to the name it was the part of",
       {{"data.pak.qxpart", b}, {"game.bin", a}},
       {{"data.pak", b}, {"game.bin", a}}},
      {"shipped beside it, leaving, repaired",
       {{"game.bin", a}, {"game.bin.qxpart", b}},
       {{"game.bin", c}},
       true},
  };
  const std::atomic<bool> no{false};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(dir);
    write_tree(dir, k.before);
    record_installed(dir, manifest_of(k.before));
    const engine::Manifest m2 = manifest_of(k.after, "2.0");
    // As the job goes: the scan, then the download of what has no source, then the apply.
    auto update = [&](const std::atomic<bool>& cancel) -> base::Result<void> {
      auto scanned =
          engine::scan_install_dir(content_fixture::game_folder(dir), m2.files, k.repair, no, rec.reporter());
      if (!scanned) return base::fail(scanned.error());
      for (const Content& f : k.after) {
        std::uint64_t at = 0;
        for (const engine::Chunk& ch : entry_for(f.path, f.bytes).chunks) {
          if (!scanned->sources.contains(ch.hash)) {
            write_file(store / ch.hash.text(), f.bytes.substr(at, ch.size));
            scanned->sources.emplace(ch.hash, ChunkSource::stored(store / ch.hash.text()));
          }
          at += ch.size;
        }
      }
      return engine::apply_install(content_fixture::game_folder(dir), m2, std::move(*scanned), cancel);
    };
    const std::atomic<bool> cancel{true};
    auto stopped = update(cancel);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "cancelled");
    expect_tree(k.before);

    auto r = update(no);
    ASSERT_TRUE(r) << r.error().text();
    expect_tree(k.after);
    const auto installed = engine::read_installed(dir);
    ASSERT_TRUE(installed);
    for (const Content& f : k.after) {
      ASSERT_TRUE(installed->stamps.contains(f.path)) << f.path;
      EXPECT_EQ(installed->stamps.at(f.path), *engine::stamp_of(engine::join_manifest_path(dir, f.path)))
          << f.path;
    }
    for (const Content& f : k.before) {
      const bool kept =
          std::any_of(k.after.begin(), k.after.end(), [&](const Content& x) { return x.path == f.path; });
      EXPECT_EQ(fs::exists(engine::join_manifest_path(dir, f.path)), kept) << f.path;
    }
    // Every file named like a part is the game's own now.
    for (const std::string& p : part_files(dir))
      EXPECT_TRUE(std::any_of(k.after.begin(), k.after.end(), [&](const Content& x) { return x.path == p; }))
          << p;
  }
}

TEST_F(Apply, InUseErrorIsAPlainMessage) {
  const base::Error e = engine::in_use_error("/x/y.bin", base::os_error(EBUSY));
  EXPECT_EQ(e.text(), "in-use: /x/y.bin: Device or resource busy (os error 16)");
  EXPECT_EQ(e.cause, nullptr);
}

TEST_F(Apply, PlantedLinkAtThePartNameDoesNotRedirectTheWrite) {
  write_file(tmp / "outside.txt", "untouched");
  fs::create_directories(dir);
  fs::create_symlink(tmp / "outside.txt", dir / "readme.txt.qxpart");
  std::vector<Content> files = {{"readme.txt", "hello\n"}};
  store_chunks(dir, files[0]);
  auto r = apply(manifest_of(files), sources_from_store());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_file(tmp / "outside.txt"), "untouched");
  EXPECT_EQ(read_file(dir / "readme.txt"), "hello\n");
  EXPECT_FALSE(fs::is_symlink(dir / "readme.txt"));
}

TEST_F(Apply, CorruptStoredChunkIsReportedAndRemoved) {
  struct Case {
    const char* name;
    std::string (*spoil)(const std::string&);
  };
  const Case cases[] = {
      {"same length, other bytes", [](const std::string& b) { return random_bytes(b.size(), 5); }},
      {"cut short", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
      {"longer", [](const std::string& b) { return b + "x"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(store);
    const Content file{"data/a.pak", v1[1].bytes};
    store_chunks(dir, file);
    const engine::FileEntry f = entry_for(file.path, file.bytes);
    const fs::path bad = store / f.chunks[1].hash.text();
    write_file(bad, c.spoil(read_file(bad)));

    auto r = apply(manifest_of({file}), sources_from_store());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "кусок " + f.chunks[1].hash + " на диске не сошёлся");
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_TRUE(fs::exists(store / f.chunks[0].hash.text()));
    EXPECT_FALSE(fs::exists(dir / "data" / "a.pak"));
  }
}

TEST_F(Apply, ChunkFailuresAndTheirTexts) {
  const Content file{"data/a.pak", v1[1].bytes};
  const engine::FileEntry f = entry_for(file.path, file.bytes);
  // An old copy of the file that the sources point into.
  write_file(dir / "src.bin", file.bytes);
  engine::ChunkSources in_file;
  std::uint64_t at = 0;
  for (const engine::Chunk& c : f.chunks) {
    in_file.emplace(c.hash, ChunkSource::in_file(dir / "src.bin", at));
    at += c.size;
  }
  {
    SCOPED_TRACE("no source");
    engine::ChunkSources s = in_file;
    s.erase(f.chunks[1].hash);
    auto r = apply(manifest_of({file}), s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "нет куска " + f.chunks[1].hash);
  }
  {
    SCOPED_TRACE("source file ends early");
    write_file(dir / "short.bin", file.bytes.substr(0, file.bytes.size() - 10));
    engine::ChunkSources s = in_file;
    s.at(f.chunks.back().hash) = ChunkSource::in_file(dir / "short.bin", at - f.chunks.back().size);
    auto r = apply(manifest_of({file}), s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unexpected end of file");
  }
  {
    SCOPED_TRACE("source file changed: reported, never removed");
    std::string changed = file.bytes;
    changed[5] ^= 1;
    write_file(dir / "changed.bin", changed);
    engine::ChunkSources s = in_file;
    s.at(f.chunks[0].hash) = ChunkSource::in_file(dir / "changed.bin", 0);
    auto r = apply(manifest_of({file}), s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "кусок " + f.chunks[0].hash + " на диске не сошёлся");
    EXPECT_TRUE(fs::exists(dir / "changed.bin"));
  }
  {
    SCOPED_TRACE("source outside the game folder: never read");
    write_file(tmp / "elsewhere.bin", file.bytes);
    engine::ChunkSources s = in_file;
    s.at(f.chunks[0].hash) = ChunkSource::in_file(tmp / "elsewhere.bin", 0);
    auto r = apply(manifest_of({file}), s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), (tmp / "elsewhere.bin").string() + " lies outside the game folder");
  }
  {
    SCOPED_TRACE("missing stored file");
    engine::ChunkSources s = in_file;
    s.at(f.chunks[0].hash) = ChunkSource::stored(store / f.chunks[0].hash.text());
    auto r = apply(manifest_of({file}), s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
  }
  {
    SCOPED_TRACE("whole file does not match");
    engine::Manifest m = manifest_of({file});
    m.files[0].hash = std::string(64, '0');
    auto r = apply(m, in_file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "data/a.pak собрался не тем");
    EXPECT_FALSE(fs::exists(dir / "data" / "a.pak.qxpart"));
  }
  {
    SCOPED_TRACE("a declared chunk size far beyond any real one");
    engine::Manifest m = manifest_of({file});
    m.files[0].chunks[0].size = UINT64_MAX - 5;
    m.files[0].size = UINT64_MAX;
    auto r = apply(m, in_file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "кусок " + f.chunks[0].hash + " длиной 18446744073709551610 байт больше 16777216");
  }
  EXPECT_TRUE(engine::read_installed(dir) == std::nullopt);
}

TEST_F(Apply, FolderAndPartCreationFailures) {
  {
    write_file(dir / "data", "a file where a folder goes");
    auto r = apply(manifest_of({{"data/a.pak", "x"}}), {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("(os error "), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().cause, nullptr);
    fs::remove(dir / "data");
  }
  {
    write_file(dir / "readme.txt.qxpart" / "inside", "x");
    auto r = apply(manifest_of({{"readme.txt", "x"}}), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), (dir / "readme.txt.qxpart").string() + ": Is a directory (os error 21)");
  }
}

TEST_F(Apply, StateWriteFailureLeavesTargetsReplacedAndTheStoreInPlace) {
  std::vector<Content> old = {{"readme.txt", "old"}, {"gone.bin", "gone"}};
  write_tree(dir, old);
  record_installed(dir, manifest_of(old));
  const std::string installed_before = read_file(engine::installed_json_path(dir));
  // The store was left by an earlier job, so every chunk is copied into its target, readme.txt's one
  // chunk as much as big.pak's.
  std::vector<Content> files = {{"readme.txt", "new readme"}, {"data/big.pak", random_bytes(9 * MiB, 34)}};
  for (const Content& c : files) store_chunks(dir, c);
  std::set<std::string> copied;
  for (const Content& c : files)
    for (const auto& chunk : entry_for(c.path, c.bytes).chunks) copied.insert(chunk.hash.text());
  ASSERT_GE(copied.size(), 3u);
  write_file(engine::state_dir(dir) / "installed.json.tmp" / "blocker", "x");

  auto r = apply(manifest_of(files), sources_from_store());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(dir / "readme.txt"), "new readme");
  EXPECT_EQ(read_file(dir / "data" / "big.pak"), files[1].bytes);
  EXPECT_FALSE(fs::exists(dir / "gone.bin"));
  EXPECT_EQ(read_file(engine::installed_json_path(dir)), installed_before);
  // The store stays for the next job, with every chunk it held.
  std::set<std::string> kept;
  if (fs::is_directory(store))
    for (const auto& e : fs::directory_iterator(store)) kept.insert(e.path().filename().string());
  EXPECT_EQ(kept, copied);
  EXPECT_EQ(fs::hard_link_count(dir / "readme.txt"), 1u);
}

}  // namespace
