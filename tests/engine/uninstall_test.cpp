#include "engine/uninstall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/installed.h"
#include "engine/leftovers.h"
#include "engine/manifest_path.h"
#include "engine/part_file.h"
#include "tests/engine/content_fixture.h"
#include "tests/support/seccomp_child.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using content_fixture::Content;
using testing_support::TempDir;
using namespace std::string_literals;

// An install of `files` in `dir` as a finished job leaves it.
void install(const fs::path& dir, const std::vector<Content>& files) {
  content_fixture::write_tree(dir, files);
  content_fixture::record_installed(dir, content_fixture::manifest_of(files));
}

struct FolderCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> kept;  // folders (relative to D) that must remain; "" for D itself
  std::vector<std::string> gone;
};

class UninstallFolders : public ::testing::TestWithParam<FolderCase> {};

TEST_P(UninstallFolders, RemovesOnlyEmptiedDirectParentsDeepestFirst) {
  TempDir tmp;
  const fs::path d = tmp / "Game";
  std::vector<Content> files;
  for (const auto& p : GetParam().files) files.push_back({p, "content of " + p});
  install(d, files);

  ASSERT_TRUE(engine::uninstall_game_files(d).has_value());
  for (const auto& p : GetParam().files) EXPECT_FALSE(fs::exists(engine::join_manifest_path(d, p))) << p;
  EXPECT_FALSE(fs::exists(d / ".tarvessin"));
  for (const auto& k : GetParam().kept) EXPECT_TRUE(fs::is_directory(d / k)) << "kept " << k;
  for (const auto& g : GetParam().gone) EXPECT_FALSE(fs::exists(d / g)) << "gone " << g;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, UninstallFolders,
    ::testing::Values(
        // a/b and a are both direct parents: a/b goes first, which lets a go, then D.
        FolderCase{"NestedParents", {"a/b/c.bin", "a/d.bin"}, {}, {"a/b", "a", ""}},
        // x/y is the only candidate: x holds no listed file, so x stays, and D with it.
        FolderCase{"OnlyTheDirectParent", {"x/y/z.bin"}, {"", "x"}, {"x/y"}},
        FolderCase{"SharedParent", {"game.bin", "data/one.pak", "data/two.pak"}, {}, {"data", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Uninstall, FilesTheUserAddedSurviveWithTheirFolders) {
  TempDir tmp;
  const fs::path d = tmp / "Game";
  install(d, {{"game.bin", "g"}, {"saves/auto.sav", "s"}});
  testing_support::write_file(d / "saves/mine.sav", "mine");

  ASSERT_TRUE(engine::uninstall_game_files(d).has_value());
  EXPECT_EQ(testing_support::read_file(d / "saves/mine.sav"), "mine");
  EXPECT_FALSE(fs::exists(d / "saves/auto.sav"));
  EXPECT_FALSE(fs::exists(d / "game.bin"));
  EXPECT_FALSE(fs::exists(d / ".tarvessin"));
}

TEST(Uninstall, AFolderAboveAFileStaysWhileItHoldsAFileOfThePlayers) {
  TempDir tmp;
  const fs::path d = tmp / "Game";
  install(d, {{"x/y/z.bin", "z"}});
  testing_support::write_file(d / "x/notes.txt", "mine");
  ASSERT_TRUE(engine::uninstall_game_files(d).has_value());
  EXPECT_FALSE(fs::exists(d / "x/y"));
  EXPECT_EQ(testing_support::read_file(d / "x/notes.txt"), "mine");
}

// Part files left beside the game's files by a job that failed, and what a job that never ended
// noted (its parts and the folders it made for new files), go with the game.
TEST(Uninstall, PartFilesAndTheFoldersAnUnfinishedJobMadeGoToo) {
  TempDir tmp;
  const fs::path d = tmp / "Game";
  install(d, {{"game.bin", "g"}, {"data/a.pak", "a"}});
  testing_support::write_file(d / "data/a.pak.qxpart", "left by a failed job");
  testing_support::write_file(d / "newdir/sub/b.pak.qxpart", "made by a killed job");
  ASSERT_TRUE(
      engine::write_job_note(content_fixture::game_folder(d),
                             {{"newdir/sub/b.pak.qxpart", "game.bin.qxpart"}, {"newdir", "newdir/sub"}}));
  ASSERT_TRUE(engine::uninstall_game_files(d).has_value());
  EXPECT_FALSE(fs::exists(d));
}

TEST(Uninstall, AFileThatCannotBeDeletedStopsTheRemovalThere) {
  TempDir tmp;
  const fs::path d = tmp / "Game";
  install(d, {{"a.bin", "a"}, {"b.bin", "b"}, {"sub/c.bin", "c"}});
  // A folder where a listed file should be cannot be unlinked as a file (also for root).
  fs::remove(d / "b.bin");
  testing_support::write_file(d / "b.bin/inside", "x");

  auto r = engine::uninstall_game_files(d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "in-use: " + (d / "b.bin").string() + ": Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(d / "a.bin"));
  EXPECT_TRUE(fs::exists(d / "sub/c.bin"));
  EXPECT_TRUE(fs::exists(engine::installed_json_path(d)));

  // Once the obstacle is gone, a second removal skips what is already deleted and finishes.
  fs::remove_all(d / "b.bin");
  ASSERT_TRUE(engine::uninstall_game_files(d).has_value());
  EXPECT_FALSE(fs::exists(d));
}

TEST(Uninstall, PathsOutsideTheFolderInTheStateFileAreNeverTouched) {
  TempDir tmp;
  const fs::path d = tmp / "Game";
  testing_support::write_file(tmp / "outside.txt", "keep");
  testing_support::write_file(tmp / "other/victim.txt", "keep");
  install(d, {{"game.bin", "g"}});
  // "installed.json" is on disk; anyone who can write it can name anything.
  content_fixture::record_installed(
      d, content_fixture::manifest_of({{"game.bin", "g"},
                                       {"../outside.txt", "keep"},
                                       {"../other/victim.txt", "keep"},
                                       {"/" + (tmp / "outside.txt").string(), "keep"}}));

  ASSERT_TRUE(engine::uninstall_game_files(d).has_value());
  EXPECT_EQ(testing_support::read_file(tmp / "outside.txt"), "keep");
  EXPECT_EQ(testing_support::read_file(tmp / "other/victim.txt"), "keep");
  EXPECT_FALSE(fs::exists(d));
}

// A NUL byte ends a path for every system call: "..<NUL>x/other/victim.txt" would delete
// "../other/victim.txt". The path rule refuses it, with openat2 and on the walk without it.
TEST(Uninstall, APathWithANulByteInTheStateFileTouchesNothingOutside) {
  testing_support::with_and_without_openat2([] {
    TempDir tmp;
    const fs::path d = tmp / "Game";
    testing_support::write_file(tmp / "other/victim.txt", "keep");
    testing_support::write_file(tmp / "victim.txt", "keep");
    install(d, {{"game.bin", "g"}});
    content_fixture::record_installed(d, content_fixture::manifest_of({{"game.bin", "g"},
                                                                       {"..\0x/other/victim.txt"s, "keep"},
                                                                       {"..\0x/victim.txt"s, "keep"},
                                                                       {"..\0x/other"s, ""}}));
    ASSERT_TRUE(engine::uninstall_game_files(d).has_value());
    EXPECT_EQ(testing_support::read_file(tmp / "other/victim.txt"), "keep");
    EXPECT_EQ(testing_support::read_file(tmp / "victim.txt"), "keep");
    EXPECT_FALSE(fs::exists(d));
  });
}

// A job that ended early leaves part files beside the game's files: the uninstall removes them in
// either form of their name, and with them the folders they kept from going.
TEST(Uninstall, LeftoverPartFilesGoInEitherForm) {
  TempDir tmp;
  const fs::path d = tmp / "Game";
  const std::string long_name = "data/" + std::string(250, 'l') + ".pak";
  install(d, {{"game.bin", "g"}, {"data/a.pak", "a"}, {long_name, "l"}, {"deep/x/b.pak", "b"}});
  const auto none = [](std::string_view) { return false; };
  const std::vector<std::string> parts = {"game.bin.qxpart", "data/a.pak.qxpart",
                                          engine::part_path(long_name, none), "deep/x/b.pak.qxpart"};
  EXPECT_NE(parts[2], long_name + ".qxpart");
  for (const std::string& p : parts) testing_support::write_file(d / p, "partial");
  testing_support::write_file(d / "saves/mine.qxpart", "the player's");

  ASSERT_TRUE(engine::uninstall_game_files(d).has_value());
  for (const std::string& p : parts) EXPECT_FALSE(fs::exists(d / p)) << p;
  EXPECT_FALSE(fs::exists(d / "data"));
  EXPECT_FALSE(fs::exists(d / "deep/x"));
  EXPECT_EQ(testing_support::read_file(d / "saves/mine.qxpart"), "the player's");
}

TEST(Uninstall, WithoutInstalledStateOnlyTheStateFolderAndAnEmptyFolderGo) {
  TempDir tmp;
  const fs::path d = tmp / "Game";
  testing_support::write_file(engine::chunk_store_dir(d) / "0123", "partial");
  ASSERT_TRUE(engine::uninstall_game_files(d).has_value());
  EXPECT_FALSE(fs::exists(d));

  // A folder that is not there at all: nothing to do, no error.
  ASSERT_TRUE(engine::uninstall_game_files(tmp / "Nothing").has_value());
  EXPECT_TRUE(fs::exists(tmp.path()));

  testing_support::write_file(engine::installed_json_path(d), "{broken");
  testing_support::write_file(d / "user.txt", "u");
  ASSERT_TRUE(engine::uninstall_game_files(d).has_value());
  EXPECT_FALSE(fs::exists(d / ".tarvessin"));
  EXPECT_EQ(testing_support::read_file(d / "user.txt"), "u");
}

TEST(Uninstall, ReadOnlyFilesAreDeletedLikeAnyOther) {
  TempDir tmp;
  const fs::path d = tmp / "Game";
  install(d, {{"ro.bin", "r"}});
  fs::permissions(d / "ro.bin", fs::perms::owner_read);
  ASSERT_TRUE(engine::uninstall_game_files(d).has_value());
  EXPECT_FALSE(fs::exists(d));
}

}  // namespace
