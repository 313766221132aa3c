// The apply step's building of part files runs beside the download: what the folder holds while a
// chunk is late, what the page sees, and what a job that ends early leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/feed.h"
#include "engine/installed.h"
#include "engine/manifest.h"
#include "tests/engine/content_fixture.h"
#include "tests/engine/install_fixture.h"
#include "tests/support/feed_server.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using content_fixture::part_files;
using content_fixture::random_bytes;
using install_fixture::Event;
using install_fixture::Install;

const engine::FileEntry& file_of(const engine::Manifest& m, const std::string& path) {
  const auto it = std::find_if(m.files.begin(), m.files.end(), [&](const auto& f) { return f.path == path; });
  if (it == m.files.end()) throw std::runtime_error("no " + path);
  return *it;
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Two small files and a large one whose last chunk the server holds back until the test has seen
// everything else built, however long that takes on a slow machine.
class InstallWithALateChunk : public Install {
 protected:
  std::string a = random_bytes(600 << 10, 41), b = random_bytes(700 << 10, 42);
  engine::Manifest m;
  engine::Chunk late;
  std::string late_path;                // the late chunk's object path on the server
  std::uint64_t built_before_late = 0;  // bytes of the parts that need nothing late

  void SetUp() override {
    ts::write_file(src / "a.pak", a);
    ts::write_file(src / "b.pak", b);
    ts::write_file(src / "game.bin", random_bytes(12 << 20, 43));
    publish("1.0");
    m = feed_manifest();
    const engine::FileEntry& game = file_of(m, "game.bin");
    ASSERT_GE(game.chunks.size(), 2u);
    late = game.chunks.back();
    late_path = "/feed/" + engine::chunk_object_path(late.hash.text());
    built_before_late = a.size() + b.size() + game.size - late.size;
  }

  void TearDown() override {
    if (watcher.joinable()) watcher.join();
    Install::TearDown();
  }

  // Whether the parts of everything but the late chunk are on disk, complete, right now.
  bool built_all_but_the_late_chunk() const {
    return size_or_zero(dir / "a.pak.qxpart") == a.size() && size_or_zero(dir / "b.pak.qxpart") == b.size() &&
           ts::read_file(dir / "a.pak.qxpart") == a && ts::read_file(dir / "b.pak.qxpart") == b &&
           size_or_zero(dir / "game.bin.qxpart") == file_of(m, "game.bin").size - late.size;
  }

  // Holds the late chunk back, with `fault` for its answer, and starts a thread that runs `then`
  // once it sees everything else built (looking for at most a minute); `saw_built` tells whether
  // it did. The chunk goes when `then` releases it, else after that minute.
  std::atomic<bool> saw_built{false};
  std::thread watcher;
  void hold_the_late_chunk(ts::Fault fault, std::function<void()> then) {
    fault.hold_s = 60;
    server.set_fault(late_path, fault);
    saw_built = false;
    watcher = std::thread([this, then = std::move(then)] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!built_all_but_the_late_chunk()) {
        if (std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      saw_built = true;
      then();
    });
  }
};

TEST_F(InstallWithALateChunk, FilesWhoseChunksAreAtHandAreBuiltWhileTheRestDownloads) {
  hold_the_late_chunk({}, [&] { server.release(late_path); });
  auto r = install();
  watcher.join();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(saw_built);
  expect_tree_equals_source();

  // The page sees the phases in their order: the download closes at its total, then "apply"
  // opens at 0 as every phase does and tells at once how much is built already, never going back.
  std::vector<std::string> phases;
  for (const Event& e : events)
    if (phases.empty() || phases.back() != e.phase) phases.push_back(e.phase);
  EXPECT_EQ(phases, (std::vector<std::string>{"manifest", "scan", "download", "apply", "done"}));
  std::vector<Event> apply;
  for (const Event& e : events)
    if (e.phase == "apply") apply.push_back(e);
  std::uint64_t total = 0;
  for (const auto& f : m.files) total += f.size;
  ASSERT_GE(apply.size(), 2u);
  EXPECT_EQ(apply[0].done, 0u);
  EXPECT_GE(apply[1].done, built_before_late);
  for (std::size_t i = 0; i < apply.size(); ++i) {
    EXPECT_EQ(apply[i].total, total);
    EXPECT_LE(apply[i].done, total);
    if (i > 0) {
      EXPECT_GE(apply[i].done, apply[i - 1].done);
    }
  }
  EXPECT_EQ(events.back().phase, "done");
  EXPECT_EQ(events.back().done, total);
  EXPECT_EQ(events.back().total, total);
}

// A job whose download does not complete leaves the folder as if nothing had been built: no part
// file, every chunk it stored in the store; the next job fetches only what is missing.
TEST_F(InstallWithALateChunk, ADownloadThatEndsEarlyLeavesNoPartFilesAndEveryStoredChunk) {
  struct Case {
    const char* name;
    ts::Fault fault;
    bool cancel;
    std::string error;
  };
  const std::string late_url = engine::chunk_object_url(url, late.hash.text());
  const Case cases[] = {
      {"cancelled while the chunk is late", {}, true, "cancelled"},
      {"the chunk fails for good",
       {.status = 500},
       false,
       late_url + ": HTTP status server error (500 Internal Server Error) for url (" + late_url + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    server.clear_faults();
    // The cancel is set before the chunk is let go: the job sees it at the chunk's first byte.
    hold_the_late_chunk(c.fault, [&] {
      if (c.cancel) *cancel = true;
      server.release(late_path);
    });
    auto r = install();
    watcher.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(saw_built);
    EXPECT_EQ(events.back().phase, "download");
    EXPECT_EQ(part_files(dir), std::vector<std::string>{});
    for (const char* target : {"a.pak", "b.pak", "game.bin"})
      EXPECT_FALSE(fs::exists(dir / target)) << target;
    for (const auto& f : m.files)
      for (const auto& chunk : f.chunks)
        EXPECT_EQ(fs::exists(engine::chunk_store_dir(dir) / chunk.hash.text()), chunk.hash != late.hash)
            << f.path;

    *cancel = false;
    server.clear_faults();
    auto again = install();
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(chunk_requests(), std::multiset<std::string>{"GET " + late_path});
    expect_tree_equals_source();
  }
}

// A file that cannot be built fails while the download still runs; the job still ends the way one
// that built after the download would: with the download's error when the download fails, else
// with the building's error once "apply" is announced, the downloaded chunks kept in the store.
TEST_F(Install, AFailureOfTheBuildingComesAfterTheDownloadsOwnError) {
  struct Case {
    const char* name;
    std::optional<int> late_status;  // the new file's chunk: a status it fails with for good, else served
  };
  const Case cases[] = {{"the download completes", std::nullopt}, {"the download fails", 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::remove_all(src);
    server.clear_faults();
    const std::string x = random_bytes(500 << 10, 51);
    ts::write_file(src / "x.pak", x);
    ts::write_file(src / "game.bin", "v1");
    publish("1.0");
    ASSERT_TRUE(install().has_value());
    // The new version copies x.pak, whose chunk the update takes from the installed x.pak, and
    // adds a file that has to be downloaded. x.pak is changed on disk behind the stamp's back.
    ts::write_file(src / "copy.pak", x);
    ts::write_file(src / "new.pak", random_bytes(400 << 10, 52));
    publish("2.0");
    const engine::Manifest m = feed_manifest();
    const engine::Chunk fresh = file_of(m, "new.pak").chunks.at(0);
    const std::string fresh_path = "/feed/" + engine::chunk_object_path(fresh.hash.text());
    // Late enough for the building to have failed before the download ends; a chunk that fails
    // for good is late anyway, by the pauses between its attempts.
    server.set_fault(fresh_path, {.status = c.late_status, .delay_s = c.late_status ? 0.0 : 1.0});
    content_fixture::swap_content_keep_stamp(dir / "x.pak", random_bytes(x.size(), 53));
    const std::string installed_before = ts::read_file(engine::installed_json_path(dir));

    auto r = install();
    ASSERT_FALSE(r.has_value());
    const std::string fresh_url = engine::chunk_object_url(url, fresh.hash.text());
    std::vector<std::string> phases;
    for (const Event& e : events)
      if (phases.empty() || phases.back() != e.phase) phases.push_back(e.phase);
    if (c.late_status) {
      EXPECT_EQ(
          r.error().text(),
          fresh_url + ": HTTP status server error (500 Internal Server Error) for url (" + fresh_url + ")");
      EXPECT_EQ(phases, (std::vector<std::string>{"manifest", "scan", "download"}));
    } else {
      EXPECT_EQ(r.error().text(),
                "кусок " + file_of(m, "copy.pak").chunks.at(0).hash + " на диске не сошёлся");
      EXPECT_EQ(phases, (std::vector<std::string>{"manifest", "scan", "download", "apply"}));
      EXPECT_TRUE(fs::exists(engine::chunk_store_dir(dir) / fresh.hash.text()));
    }
    // Either way the failed job leaves no part file: no later job could use one.
    EXPECT_EQ(part_files(dir), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "copy.pak"));
    EXPECT_FALSE(fs::exists(dir / "new.pak"));
    EXPECT_EQ(ts::read_file(engine::installed_json_path(dir)), installed_before);
  }
}

}  // namespace
