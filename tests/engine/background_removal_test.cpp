#include "engine/background_removal.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/installed.h"
#include "engine/uninstall.h"
#include "tests/engine/content_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The store is gone from its place when the call returns, so the next job makes a fresh one; its
// files, and what a killed program left on its way out, are gone once the background is done.
TEST(BackgroundRemoval, TheStoreLeavesAtOnceAndItsFilesWithTheLeftoversOfAKilledProgram) {
  struct Case {
    const char* name;
    int stored;     // files in the store
    bool leftover;  // a half-deleted store of a killed program beside it
  };
  const Case cases[] = {{"a full store", 200, false}, {"an empty store", 0, false}, {"a leftover", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "game";
    const fs::path store = engine::chunk_store_dir(dir);
    fs::create_directories(store);
    write_file(engine::installed_json_path(dir), "{}");
    for (int i = 0; i < c.stored; ++i) write_file(store / std::to_string(i), std::string(4096, 'c'));
    if (c.leftover) write_file(engine::state_dir(dir) / "removing.1.0" / "0" / "x", "left");

    engine::remove_chunk_store(content_fixture::game_folder(dir));
    EXPECT_FALSE(fs::exists(store));
    fs::create_directories(store);
    write_file(store / "next", "the next job's");
    engine::wait_for_background_removals();
    EXPECT_EQ(names_in(engine::state_dir(dir)), (std::set<std::string>{"chunks", "installed.json"}));
    EXPECT_EQ(read_file(store / "next"), "the next job's");
  }
}

// Process ids come round again (a sandbox gives the launcher the same one at every start), so a
// killed run may have left its removals under the very names this one gives: the store still leaves
// at once, and what was left goes too.
TEST(BackgroundRemoval, LeftoversUnderThisProcesssNamesDoNotKeepTheStore) {
  TempDir tmp;
  const fs::path dir = tmp / "game";
  const fs::path store = engine::chunk_store_dir(dir);
  fs::create_directories(store);
  write_file(engine::installed_json_path(dir), "{}");
  write_file(store / "0", "c");
  // More names than this test program's removals can have used before this point.
  for (int n = 0; n < 1000; ++n)
    write_file(
        engine::state_dir(dir) / ("removing." + std::to_string(::getpid()) + "." + std::to_string(n)) / "0",
        "left");
  engine::remove_chunk_store(content_fixture::game_folder(dir));
  EXPECT_FALSE(fs::exists(store));
  engine::wait_for_background_removals();
  EXPECT_EQ(names_in(engine::state_dir(dir)), std::set<std::string>{"installed.json"});
}

// Files handed over leave their names at once: a file made again under the same name, as the next
// job makes its part files, is not the one deleted.
TEST(BackgroundRemoval, FilesLeaveTheirNamesAtOnceAndANewFileThereStays) {
  TempDir tmp;
  const fs::path dir = tmp / "game";
  fs::create_directories(engine::state_dir(dir));
  write_file(dir / "a.pak.qxpart", std::string(1 << 20, 'a'));
  write_file(dir / "data/b.pak.qxpart", "b");
  engine::remove_files(content_fixture::game_folder(dir), {"a.pak.qxpart", "data/b.pak.qxpart", "not/there"});
  EXPECT_FALSE(fs::exists(dir / "a.pak.qxpart"));
  EXPECT_FALSE(fs::exists(dir / "data/b.pak.qxpart"));
  write_file(dir / "a.pak.qxpart", "the next job's");
  engine::wait_for_background_removals();
  EXPECT_EQ(read_file(dir / "a.pak.qxpart"), "the next job's");
  EXPECT_EQ(names_in(engine::state_dir(dir)), std::set<std::string>{});
}

// An uninstall right after a job removes the whole game folder, while the job's store may still
// be on its way out inside it.
TEST(BackgroundRemoval, AnUninstallRightAfterAJobRemovesTheWholeFolder) {
  TempDir tmp;
  const fs::path dir = tmp / "game";
  const std::vector<content_fixture::Content> files = {{"game.bin", "game"}};
  content_fixture::write_tree(dir, files);
  content_fixture::record_installed(dir, content_fixture::manifest_of(files));
  const fs::path store = engine::chunk_store_dir(dir);
  for (int i = 0; i < 2000; ++i) write_file(store / std::to_string(i), "c");
  engine::remove_chunk_store(content_fixture::game_folder(dir));
  ASSERT_TRUE(engine::uninstall_game_files(dir).has_value());
  EXPECT_FALSE(fs::exists(dir));
}

// Where no thread can be had (the process or the user at its limit), the removal is no less done:
// the call neither throws into a job that has already finished its work nor leaves the wait for
// the background waiting for a thread that never started, which would hang the program's end.
TEST(BackgroundRemoval, WithoutAThreadTheStoreIsDeletedAtOnce) {
  TempDir tmp;
  const fs::path dir = tmp / "game";
  const fs::path store = engine::chunk_store_dir(dir);
  fs::create_directories(store);
  write_file(engine::installed_json_path(dir), "{}");
  for (int i = 0; i < 20; ++i) write_file(store / std::to_string(i), "c");
  // In a child of its own, so that no other thread of the tests meets the limit.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pthread_attr_t usual;
    pthread_getattr_default_np(&usual);
    // A stack larger than the address space: every thread start fails from here on.
    pthread_attr_t none;
    pthread_attr_init(&none);
    pthread_attr_setstacksize(&none, std::size_t{1} << 47);
    pthread_setattr_default_np(&none);
    int code = 0;
    try {
      engine::remove_chunk_store(content_fixture::game_folder(dir));
    } catch (...) {
      code = 2;
    }
    engine::wait_for_background_removals();
    pthread_setattr_default_np(&usual);
    ::_exit(code);
  }
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the wait for the background never ended";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the removal threw";
  EXPECT_EQ(names_in(engine::state_dir(dir)), std::set<std::string>{"installed.json"});
}

}  // namespace
