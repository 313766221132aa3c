// The room a job needs, on small real file systems made for each test (a tmpfs and ext4 on a loop
// image, which count differently): a job that does not fit is refused before it writes anything, one
// that fits to the block succeeds, and a job that runs out of room all the same keeps only its
// complete chunks, so that the volume gets its room back and the next run resumes.
#include <pthread.h>
#include <sched.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/background_removal.h"
#include "engine/blake3_hex.h"
#include "engine/feed.h"
#include "engine/installed.h"
#include "engine/manifest.h"
#include "tests/engine/content_fixture.h"
#include "tests/engine/install_fixture.h"
#include "tests/engine/rename_watch.h"
#include "tests/support/small_volume.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using content_fixture::part_files;
using content_fixture::random_bytes;
using install_fixture::Event;
using install_fixture::Install;
using ts::SmallVolume;
using ts::VolumeKind;

constexpr std::uint64_t MiB = 1u << 20;

struct Refusal {
  std::uint64_t need = 0, free = 0;
};

// The figures of "<dir>: не хватает места: нужно N байт, свободно M байт", or nothing for any other text.
std::optional<Refusal> refusal_of(const std::string& text, const fs::path& dir) {
  const std::string head = dir.string() + ": не хватает места: нужно ";
  const std::string middle = " байт, свободно ";
  const std::string tail = " байт";
  if (!text.starts_with(head) || !text.ends_with(tail)) return std::nullopt;
  const std::string figures = text.substr(head.size(), text.size() - head.size() - tail.size());
  const std::size_t at = figures.find(middle);
  if (at == std::string::npos) return std::nullopt;
  auto number = [](const std::string& s) -> std::optional<std::uint64_t> {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(s);
  };
  const auto need = number(figures.substr(0, at));
  const auto free = number(figures.substr(at + middle.size()));
  if (!need || !free) return std::nullopt;
  return Refusal{*need, *free};
}

// Everything below `dir`, relative: folders with a trailing "/".
std::set<std::string> entries_below(const fs::path& dir) {
  engine::wait_for_background_removals();
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.insert(fs::relative(e.path(), dir).string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
  return out;
}

std::uint64_t round_up(std::uint64_t n, std::uint64_t block) {
  return (n + block - 1) / block * block;
}

std::uint64_t available_on(const fs::path& at) {
  struct statvfs st {};
  if (::statvfs(at.c_str(), &st) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The least room left on a volume while it runs: a thread that reads the figure without pause. On
// a tmpfs the peak may last a fraction of a millisecond, so the thread asks for a real-time
// priority (the tests run as root), lest another thread hold its core just then.
class LeastAvailable {
 public:
  explicit LeastAvailable(const fs::path& at) : at_(at) {
    thread_ = std::thread([this] {
      const sched_param param{.sched_priority = 1};
      (void)::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
      while (!stop_.load()) {
        least_ = std::min(least_, available_on(at_));
      }
    });
  }
  ~LeastAvailable() { stop(); }
  std::uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return least_;
  }

 private:
  fs::path at_;
  std::atomic<bool> stop_{false};
  std::uint64_t least_ = UINT64_MAX;
  std::thread thread_;
};

class SpaceOnAVolume : public Install, public ::testing::WithParamInterface<VolumeKind> {
 protected:
  std::unique_ptr<SmallVolume> volume;

  void SetUp() override {
    if (auto why = ts::small_volume_unavailable()) GTEST_SKIP() << *why;
    try {
      volume = std::make_unique<SmallVolume>(GetParam(), 96 * MiB);
    } catch (const std::exception& e) {
      FAIL() << "running as root, yet no small " << ts::to_string(GetParam())
             << " volume could be made: " << e.what();
    }
    dir = volume->path() / "Game";
  }
  void TearDown() override {
    Install::TearDown();
    volume.reset();
  }

  // What the state folder holds when a job has made its folders and nothing else.
  std::set<std::string> bare_state() const { return {".tarvessin/", ".tarvessin/chunks/"}; }
};

INSTANTIATE_TEST_SUITE_P(Volumes, SpaceOnAVolume, ::testing::Values(VolumeKind::Tmpfs, VolumeKind::Ext4),
                         [](const auto& info) { return ts::to_string(info.param); });

TEST_P(SpaceOnAVolume, AFirstInstallIsRefusedBeforeItWritesAnythingUnlessItsPeakFitsAndToTheBlockItDoes) {
  const std::string shared = random_bytes(3 * MiB, 61);
  ts::write_file(src / "game.bin", random_bytes(5 * MiB, 62));
  ts::write_file(src / "data/a.pak", shared);
  ts::write_file(src / "data/copy/a.pak", shared);
  ts::write_file(src / "addons/extra/x.pak", random_bytes(1536 << 10, 63));
  // Many small files, where the volume's blocks count far more than their bytes.
  for (int i = 0; i < 40; ++i)
    ts::write_file(src / ("data/small/" + std::to_string(i) + ".txt"), random_bytes(97 * i, 100 + i));
  publish("1.0");
  const engine::Manifest m = feed_manifest();
  const std::uint64_t block = volume->block();

  // Far too little room: refused with the figures, after making its folders and nothing more.
  volume->leave_available(MiB);
  auto r = install();
  ASSERT_FALSE(r.has_value());
  const auto first = refusal_of(r.error().text(), dir);
  ASSERT_TRUE(first) << r.error().text();
  EXPECT_EQ(first->free, volume->available());
  EXPECT_TRUE(chunk_requests().empty());
  EXPECT_EQ(entries_below(dir), bare_state());
  const std::uint64_t need = first->need;
  EXPECT_EQ(need % block, 0u);

  // The need holds every chunk and every part that is written, each in whole blocks: more than the
  // game's size, which is all the install dialog knows.
  std::uint64_t game = 0, chunks = 0, parts = 0;
  std::set<std::string> distinct;
  for (const auto& f : m.files) {
    game += f.size;
    if (f.chunks.size() > 1) parts += round_up(f.size, block);
    for (const auto& c : f.chunks)
      if (distinct.insert(c.hash.text()).second) chunks += round_up(c.size, block);
  }
  EXPECT_GE(need, chunks + parts);
  EXPECT_GT(need, game);

  // One block short: refused the same way, nothing fetched.
  volume->leave_available(need - block);
  r = install();
  ASSERT_FALSE(r.has_value());
  const auto second = refusal_of(r.error().text(), dir);
  ASSERT_TRUE(second) << r.error().text();
  EXPECT_EQ(second->need, need);
  EXPECT_EQ(second->free, need - block);
  EXPECT_TRUE(chunk_requests().empty());
  EXPECT_EQ(entries_below(dir), bare_state());

  // Exactly the need: the job fits, and its real peak is no more than it said, nor much less. The
  // peak is the moment before the state file's rename: every chunk stored, every part built and in
  // place, the new state written, nothing freed yet. It is read there, whatever the sampling
  // thread, which a busy machine can keep off its core just then, saw or missed.
  volume->leave_available(need);
  std::uint64_t at_state_write = UINT64_MAX;
  rename_watch::watcher() = [&](std::string_view from, bool before) {
    if (before && from == "installed.json.tmp") at_state_write = available_on(volume->path());
  };
  LeastAvailable least(volume->path());
  r = install();
  rename_watch::watcher() = nullptr;
  ASSERT_NE(at_state_write, UINT64_MAX) << "the state file was never renamed into place";
  const std::uint64_t peak = need - std::min(need, std::min(least.stop(), at_state_write));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  expect_tree_equals_source();
  std::cout << "[ figures  ] " << ts::to_string(GetParam()) << ": game " << game << ", need " << need
            << ", real peak " << peak << " bytes\n";
  EXPECT_LE(need - peak, need / 50 + 64 * block) << "need " << need << ", peak " << peak;
}

// The issue's own cases: a small patch inside a large file, and one damaged byte repaired; each needs
// room for the changed chunks and for the whole file rebuilt beside the old one.
TEST_P(SpaceOnAVolume, AnUpdateOrARepairIsRefusedBeforeItDownloadsUnlessTheWholeRebuiltFileFits) {
  struct Case {
    const char* name;
    bool repair;
  };
  const Case cases[] = {{"a 64 KiB patch inside a 20 MiB file", false}, {"one damaged byte, repaired", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    volume->remove_fillers();
    fs::remove_all(dir);
    fs::remove_all(src);
    std::string big = random_bytes(20 * MiB, 71);
    ts::write_file(src / "big.pak", big);
    ts::write_file(src / "game.bin", random_bytes(300 << 10, 72));
    publish("1.0");
    ASSERT_TRUE(install().has_value());
    if (c.repair) {
      std::string damaged = big;
      damaged[12'345'678] ^= 1;
      content_fixture::swap_content_keep_stamp(dir / "big.pak", damaged);
    } else {
      for (std::size_t i = 0; i < (64u << 10); ++i) big[10 * MiB + i] ^= 0x5a;
      ts::write_file(src / "big.pak", big);
      publish("1.1");
    }
    const std::string installed_before = ts::read_file(engine::installed_json_path(dir));
    const std::uint64_t block = volume->block();

    volume->leave_available(block);
    auto r = install(c.repair);
    ASSERT_FALSE(r.has_value());
    const auto first = refusal_of(r.error().text(), dir);
    ASSERT_TRUE(first) << r.error().text();
    const std::uint64_t need = first->need;
    EXPECT_GE(need, 20 * MiB);

    volume->leave_available(need - block);
    r = install(c.repair);
    ASSERT_FALSE(r.has_value());
    const auto second = refusal_of(r.error().text(), dir);
    ASSERT_TRUE(second) << r.error().text();
    EXPECT_EQ(second->need, need);
    EXPECT_EQ(second->free, volume->available());
    EXPECT_TRUE(chunk_requests().empty());
    EXPECT_EQ(part_files(dir), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(engine::chunk_store_dir(dir)));
    EXPECT_EQ(ts::read_file(engine::installed_json_path(dir)), installed_before);

    volume->leave_available(need);
    r = install(c.repair);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_FALSE(chunk_requests().empty());
    expect_tree_equals_source();
  }
}

// The check cannot see another program filling the volume while the job runs. The job then fails
// with the system's text, keeping its complete chunks and nothing else: no part file, no partial
// chunk, no folder made for a new file. The volume has all the rest of its room back, and the next
// run fetches none of the chunks it kept.
TEST_P(SpaceOnAVolume, AJobThatRunsOutOfRoomAllTheSameKeepsOnlyItsCompleteChunks) {
  const std::string first_file = random_bytes(2 * MiB, 81);  // one chunk: it comes first, and at once
  ts::write_file(src / "addons/extra/x.pak", first_file);
  ts::write_file(src / "data/a.pak", random_bytes(6 * MiB, 82));
  ts::write_file(src / "game.bin", random_bytes(8 * MiB, 83));
  publish("1.0");
  const engine::Manifest m = feed_manifest();
  const engine::Chunk first_chunk = m.files.at(0).chunks.at(0);
  ASSERT_EQ(m.files.at(0).path, "addons/extra/x.pak");
  ASSERT_EQ(m.files.at(0).chunks.size(), 1u);
  // Every other chunk comes two seconds later, when the first is long stored.
  server.set_fault("/feed/chunks/*", {.delay_s = 2});
  server.set_fault("/feed/" + engine::chunk_object_path(first_chunk.hash.text()), {});

  const std::uint64_t room = first_chunk.size + MiB;
  bool filled = false;
  on_event = [&](const Event& e) {
    if (e.phase != "download" || filled) return;
    filled = true;
    volume->leave_available(room);
  };
  auto r = install();
  on_event = nullptr;
  ASSERT_TRUE(filled);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("No space left on device (os error 28)"), std::string::npos)
      << r.error().text();

  // What is left: the state folder, its store, and in it complete chunks of the manifest alone.
  std::set<std::string> kept;
  std::uint64_t kept_bytes = 0;
  for (const std::string& e : entries_below(dir)) {
    if (e == ".tarvessin/" || e == ".tarvessin/chunks/") continue;
    const std::string prefix = ".tarvessin/chunks/";
    ASSERT_TRUE(e.starts_with(prefix)) << "left behind: " << e;
    const std::string name = e.substr(prefix.size());
    const std::string bytes = ts::read_file(dir / e);
    EXPECT_EQ(engine::blake3_hex(content_fixture::bytes_of(bytes)), name) << "not a complete chunk: " << e;
    kept.insert(name);
    kept_bytes += round_up(bytes.size(), volume->block());
  }
  EXPECT_TRUE(kept.contains(first_chunk.hash.text()));
  // The room the job took is the room its chunks take, give or take the blocks of its folders.
  EXPECT_LE(room - volume->available(), kept_bytes + 4 * volume->block());

  // The next run counts the copies it makes of chunks an earlier run stored: only a chunk this
  // job downloads itself may become a one-chunk file as it is. With that room and no more, it fits.
  volume->remove_fillers();
  server.clear_faults();
  const std::uint64_t block = volume->block();
  volume->leave_available(block);
  r = install();
  ASSERT_FALSE(r.has_value());
  const auto refused = refusal_of(r.error().text(), dir);
  ASSERT_TRUE(refused) << r.error().text();
  std::uint64_t least = round_up(first_file.size(), block);
  for (const auto& f : m.files) {
    if (f.chunks.size() > 1) least += round_up(f.size, block);
    for (const auto& c : f.chunks)
      if (!kept.contains(c.hash.text())) least += round_up(c.size, block);
  }
  EXPECT_GE(refused->need, least);
  volume->leave_available(refused->need);
  r = install();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  for (const std::string& hash : kept)
    EXPECT_EQ(server.count("GET /feed/" + engine::chunk_object_path(hash)), 0u) << hash;
  expect_tree_equals_source();
}

}  // namespace
