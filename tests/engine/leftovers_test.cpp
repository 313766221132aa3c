// What a job that does not succeed leaves: only what a later job can use. Its note of what it
// makes, and the removal of that after a cancel, a failure or a kill, by the job itself, by the
// next job or by the uninstall.
#include "engine/leftovers.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/background_removal.h"
#include "engine/feed.h"
#include "engine/installed.h"
#include "engine/uninstall.h"
#include "tests/engine/content_fixture.h"
#include "tests/engine/install_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using content_fixture::game_folder;
using content_fixture::part_files;
using content_fixture::random_bytes;
using install_fixture::Event;
using install_fixture::Install;

std::set<std::string> folders_below(const fs::path& dir) {
  engine::wait_for_background_removals();
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_directory() && !e.is_symlink()) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

TEST(JobNote, NamesThePartsAndTheFoldersThatAreNotThereYetEachAfterTheOneAboveIt) {
  ts::TempDir tmp;
  const fs::path dir = tmp / "game";
  ts::write_file(dir / "data/old.pak", "old");
  fs::create_directories(engine::state_dir(dir));
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "linked");
  const engine::Manifest m = content_fixture::manifest_of({{"data/old.pak", "new"},
                                                           {"new/deeper/x.pak", "x"},
                                                           {"linked/y.pak", "y"},
                                                           {"a.pak", "a"},
                                                           {"b", "b"}});
  const std::vector<engine::PlannedPart> parts = {
      {"data/old.pak.qxpart", 3},
      {"new/deeper/x.pak.qxpart", 1},
      {"linked/y.pak.qxpart", 1},
      {"a.pak.qxpart", 1},
      // A part at a name the manifest uses is a game file once the renames are done.
      {"b", 1}};
  const engine::JobNote note = engine::job_note(game_folder(dir), parts, m);
  EXPECT_EQ(note.parts, (std::vector<std::string>{"data/old.pak.qxpart", "new/deeper/x.pak.qxpart",
                                                  "linked/y.pak.qxpart", "a.pak.qxpart"}));
  // "data" is there; a link in a folder's place is replaced by a folder of the job's making.
  EXPECT_EQ(note.folders, (std::vector<std::string>{"new", "linked", "new/deeper"}));

  ASSERT_TRUE(engine::write_job_note(game_folder(dir), note));
  EXPECT_EQ(ts::read_file(dir / engine::JOB_NOTE), engine::job_note_text(note));
  EXPECT_FALSE(fs::exists(dir / engine::JOB_NOTE_TMP));
  EXPECT_EQ(engine::read_job_note(game_folder(dir)), note);
}

// The note is on disk, where anyone who can write the folder can change it: what it names is
// removed only below the game folder, never through a link, and a broken note removes nothing.
TEST(JobNote, ATamperedNoteRemovesNothingOutsideTheFolder) {
  ts::TempDir tmp;
  const fs::path dir = tmp / "game";
  ts::write_file(tmp / "victim.qxpart", "keep");
  fs::create_directories(tmp / "empty-outside");
  fs::create_directories(tmp / "target");
  ts::write_file(tmp / "target/t.qxpart", "keep too");
  fs::create_directories(engine::state_dir(dir));
  fs::create_symlink(tmp / "target", dir / "through");
  ts::write_file(dir / engine::JOB_NOTE,
                 R"({"parts":["../victim.qxpart","/)" + (tmp / "victim.qxpart").string() +
                     R"(","through/t.qxpart"],"folders":["../empty-outside","through"]})");
  engine::remove_unfinished_job(game_folder(dir));
  engine::wait_for_background_removals();
  EXPECT_EQ(ts::read_file(tmp / "victim.qxpart"), "keep");
  EXPECT_EQ(ts::read_file(tmp / "target/t.qxpart"), "keep too");
  EXPECT_TRUE(fs::is_directory(tmp / "empty-outside"));
  EXPECT_FALSE(fs::exists(dir / engine::JOB_NOTE));

  for (const char* broken : {"{\"parts\":[1],\"folders\":[]}", "{\"parts\":[\"a.qxpart\"]}", "[", ""}) {
    SCOPED_TRACE(broken);
    ts::write_file(dir / "a.qxpart", "a");
    ts::write_file(dir / engine::JOB_NOTE, broken);
    EXPECT_FALSE(engine::read_job_note(game_folder(dir)));
    engine::remove_unfinished_job(game_folder(dir));
    engine::wait_for_background_removals();
    EXPECT_TRUE(fs::exists(dir / "a.qxpart"));
  }
}

TEST(JobNote, TheRemovalKeepsCompleteChunksAndFoldersThatHoldAnythingElse) {
  ts::TempDir tmp;
  const fs::path dir = tmp / "game";
  const fs::path store = engine::chunk_store_dir(dir);
  const std::string hash(64, 'a');
  ts::write_file(store / hash, "a complete chunk");
  ts::write_file(store / (std::string(64, 'b') + ".tmp"), "a partial chunk");
  ts::write_file(store / "other.tmp", "not a chunk of ours");
  ts::write_file(dir / "new/part.pak.qxpart", "part");
  ts::write_file(dir / "kept/sub/part.pak.qxpart", "part");
  ts::write_file(dir / "kept/players-file.txt", "theirs");
  const engine::JobNote note = {{"new/part.pak.qxpart", "kept/sub/part.pak.qxpart", "not/there.qxpart"},
                                {"new", "kept", "kept/sub"}};
  ASSERT_TRUE(engine::write_job_note(game_folder(dir), note));

  engine::remove_unfinished_job(game_folder(dir));
  EXPECT_EQ(part_files(dir), std::vector<std::string>{});
  EXPECT_EQ(folders_below(dir), (std::set<std::string>{".tarvessin", ".tarvessin/chunks", "kept"}));
  EXPECT_EQ(ts::read_file(dir / "kept/players-file.txt"), "theirs");
  EXPECT_EQ(ts::read_file(store / hash), "a complete chunk");
  EXPECT_FALSE(fs::exists(store / (std::string(64, 'b') + ".tmp")));
  EXPECT_EQ(ts::read_file(store / "other.tmp"), "not a chunk of ours");
  EXPECT_FALSE(fs::exists(dir / engine::JOB_NOTE));
}

// A job whose building is done but whose swap fails: every part it built goes, and the folders it
// made for new files, while the chunks stay for the next run. The target that cannot be replaced is
// a mount point, which a rename never replaces (EBUSY), as a file held open is on other systems.
TEST_F(Install, AJobWhoseSwapFailsLeavesNoPartAndNoFolderItMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount point in the game folder needs root (CI runs as root)";
  ts::write_file(src / "game.bin", random_bytes(2 << 20, 95));
  publish("1.0");
  ASSERT_TRUE(install().has_value());
  ts::write_file(src / "a/held.pak", "new");
  ts::write_file(src / "game.bin", random_bytes(2 << 20, 96));
  ts::write_file(src / "newdir/sub/x.pak", random_bytes(300 << 10, 97));
  publish("2.0");
  // The first file to be swapped in is a mount point, made with the player's "a" above it.
  ts::write_file(dir / "a/held.pak", "old");
  ts::write_file(tmp / "elsewhere.pak", "mounted");
  struct Mount {
    explicit Mount(fs::path p) : at(std::move(p)) {}
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    fs::path at;
    ~Mount() {
      if (ts::run({"umount", at.string()}).exit_code != 0) (void)ts::run({"umount", "-l", at.string()});
    }
  };
  const auto bound =
      ts::run({"mount", "--bind", (tmp / "elsewhere.pak").string(), (dir / "a/held.pak").string()});
  ASSERT_EQ(bound.exit_code, 0) << bound.err;
  std::optional<Mount> mount;
  mount.emplace(dir / "a/held.pak");

  auto r = install();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "in-use: " + (dir / "a/held.pak").string() + ": Device or resource busy (os error 16)");
  EXPECT_EQ(part_files(dir), std::vector<std::string>{});
  EXPECT_EQ(folders_below(dir), (std::set<std::string>{".tarvessin", ".tarvessin/chunks", "a"}));
  EXPECT_EQ(engine::read_installed(dir)->manifest.version, "1.0");
  EXPECT_FALSE(fs::is_empty(engine::chunk_store_dir(dir)));

  mount.reset();
  r = install();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(chunk_requests().empty()) << "every chunk was kept in the store";
  expect_tree_equals_source();
  EXPECT_EQ(ts::read_file(tmp / "elsewhere.pak"), "mounted");
}

// A job that ends after its early building made part files and new folders: cancelled (it takes
// them away itself) or killed (the next job as it starts, or the uninstall, takes them away). The
// new folders hold new files only, in a folder of their own two levels deep.
TEST_F(Install, WhatAJobThatEndedDuringItsDownloadMadeGoesWithItTheNextJobOrTheUninstall) {
  enum class End { Cancelled, Killed };
  enum class Then { NextJob, Uninstall };
  struct Case {
    const char* name;
    bool update;  // else a first install
    End end;
    Then then;
  };
  const Case cases[] = {
      {"a first install cancelled, then the next job", false, End::Cancelled, Then::NextJob},
      {"a first install killed, then the uninstall", false, End::Killed, Then::Uninstall},
      {"an update killed, then the next job", true, End::Killed, Then::NextJob},
      {"an update cancelled, then the uninstall", true, End::Cancelled, Then::Uninstall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::remove_all(src);
    server.clear_faults();
    ts::write_file(src / "game.bin", random_bytes(6 << 20, 91));
    if (c.update) {
      publish("1.0");
      ASSERT_TRUE(install().has_value());
    }
    // The version that ends early: new files in new folders, and the exe changed, whose last
    // chunk comes late.
    ts::write_file(src / "addons/extra/x.pak", random_bytes(300 << 10, 92));
    ts::write_file(src / "addons/extra/deep/y.pak", random_bytes(2500 << 10, 93));
    ts::write_file(src / "game.bin", random_bytes(6 << 20, 94));
    publish("2.0");
    const engine::Manifest m = feed_manifest();
    const engine::FileEntry& game = m.files.back();
    ASSERT_EQ(game.path, "game.bin");
    ASSERT_GE(game.chunks.size(), 2u);
    const engine::Chunk late = game.chunks.back();
    server.set_fault("/feed/" + engine::chunk_object_path(late.hash.text()), {.delay_s = 4});
    auto built = [&] {
      std::error_code ec;
      return fs::exists(dir / "addons/extra/x.pak.qxpart") &&
             fs::exists(dir / "addons/extra/deep/y.pak.qxpart") &&
             fs::file_size(dir / "game.bin.qxpart", ec) == game.size - late.size;
    };

    if (c.end == End::Cancelled) {
      on_event = [&](const Event& e) {
        if (e.phase == "download" && built()) *cancel = true;
      };
      auto r = install();
      on_event = nullptr;
      *cancel = false;
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "cancelled");
      // The job took its own away.
      EXPECT_EQ(part_files(dir), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(dir / "addons"));
      EXPECT_FALSE(fs::exists(dir / engine::JOB_NOTE));
    } else {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        on_event = [&](const Event& e) {
          if (e.phase == "download" && built()) ::kill(::getpid(), SIGKILL);
        };
        (void)install();
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the job ended before its building was done";
      // What the killed job left, for the next job or the uninstall to find.
      ASSERT_FALSE(part_files(dir).empty());
      ASSERT_TRUE(fs::is_directory(dir / "addons/extra/deep"));
    }

    server.clear_faults();
    if (c.then == Then::NextJob) {
      // The next version has no new folder: whatever of "addons" stays is the killed job's.
      fs::remove_all(src / "addons");
      publish("3.0");
      auto r = install();
      ASSERT_TRUE(r.has_value()) << r.error().text();
      expect_tree_equals_source();
      EXPECT_EQ(part_files(dir), std::vector<std::string>{});
      EXPECT_EQ(folders_below(dir), std::set<std::string>{".tarvessin"});
      EXPECT_FALSE(fs::exists(dir / engine::JOB_NOTE));
    } else {
      ASSERT_TRUE(engine::uninstall_game_files(dir).has_value());
      EXPECT_FALSE(fs::exists(dir));
    }
  }
}

}  // namespace
