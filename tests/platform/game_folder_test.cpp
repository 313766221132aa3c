#include "platform/game_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Every file below `root` with its content, folders as "/": what must not change outside.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? read_file(e.path()) : "/";
  return out;
}

// A game folder with links planted in it to a folder and a file outside, and what each operation
// of the folder must make of them. Runs the same with and without openat2.
void check_links_are_never_followed() {
  TempDir tmp;
  const fs::path game = tmp / "game";
  const fs::path outside = tmp / "outside";
  write_file(outside / "secret", "theirs");
  write_file(outside / "sub/deeper", "theirs too");
  const auto before = snapshot(outside);
  auto plant = [&] {
    fs::remove_all(game);
    write_file(game / "plain/file", "ours");
    fs::create_symlink(outside, game / "dirlink");
    fs::create_symlink(outside / "secret", game / "filelink");
    fs::create_symlink(outside, game / "plain/nested");
  };
  auto error_of = [](const auto& r) { return r ? 0 : r.error().os_errno.value_or(-1); };

  struct Case {
    const char* name;
    std::function<int(const platform::GameFolder&)> run;  // the operation's errno, 0 for success
    int error;
    std::function<void()> after;  // what the folder looks like then
  };
  const Case cases[] = {
      {"read through a folder link",
       [&](auto& f) { return error_of(f.open_read("dirlink/secret")); },
       ELOOP,
       {}},
      {"read a file link", [&](auto& f) { return error_of(f.open_read("filelink")); }, ELOOP, {}},
      {"read through a nested link",
       [&](auto& f) { return error_of(f.open_read("plain/nested/secret")); },
       ELOOP,
       {}},
      {"a path that leaves the folder",
       [&](auto& f) { return error_of(f.open_read("../outside/secret")); },
       EINVAL,
       {}},
      {"create through a folder link",
       [&](auto& f) { return error_of(f.create_file("dirlink/new", 0644)); },
       ELOOP,
       {}},
      {"create at a file link: the link goes",
       [&](auto& f) { return error_of(f.create_file("filelink", 0644)); }, 0,
       [&] { EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(game / "filelink"))); }},
      {"folders where links stand: made real",
       [&](auto& f) { return error_of(f.make_dirs("plain/nested/x")); }, 0,
       [&] {
         EXPECT_FALSE(fs::is_symlink(game / "plain/nested"));
         EXPECT_TRUE(fs::is_directory(game / "plain/nested/x"));
       }},
      {"a file where a folder is needed", [&](auto& f) { return error_of(f.make_dirs("plain/file/x")); },
       ENOTDIR, [&] { EXPECT_EQ(read_file(game / "plain/file"), "ours"); }},
      {"delete through a folder link",
       [&](auto& f) { return error_of(f.remove_file("dirlink/secret")); },
       ELOOP,
       {}},
      {"delete a file link: the link goes", [&](auto& f) { return error_of(f.remove_file("filelink")); }, 0,
       [&] { EXPECT_FALSE(fs::exists(fs::symlink_status(game / "filelink"))); }},
      {"rename into a folder link", [&](auto& f) { return error_of(f.rename("plain/file", "dirlink/file")); },
       ELOOP, [&] { EXPECT_EQ(read_file(game / "plain/file"), "ours"); }},
      {"rename over a file link: the link is replaced",
       [&](auto& f) { return error_of(f.rename("plain/file", "filelink")); }, 0,
       [&] { EXPECT_EQ(read_file(game / "filelink"), "ours"); }},
      {"link to a file link's place",
       [&](auto& f) { return error_of(f.link("plain/file", "dirlink/file")); },
       ELOOP,
       {}},
      {"remove a tree that is a link",
       [&](auto& f) {
         f.remove_tree("dirlink");
         return 0;
       },
       0, [&] { EXPECT_FALSE(fs::exists(fs::symlink_status(game / "dirlink"))); }},
      {"remove a tree holding a link",
       [&](auto& f) {
         f.remove_tree("plain");
         return 0;
       },
       0, [&] { EXPECT_FALSE(fs::exists(game / "plain")); }},
      {"remove an empty folder that is a link",
       [&](auto& f) {
         f.remove_empty_dir("plain/nested");
         return 0;
       },
       0, [&] { EXPECT_FALSE(fs::exists(fs::symlink_status(game / "plain/nested"))); }},
      {"list a link", [&](auto& f) { return error_of(f.list("dirlink")); }, ENOTDIR, {}},
      {"list through a link", [&](auto& f) { return error_of(f.list("plain/nested/sub")); }, ELOOP, {}},
      {"the status of a link is the link's",
       [&](auto& f) {
         auto st = f.status("filelink");
         EXPECT_TRUE(st && S_ISLNK(st->st_mode));
         return error_of(st);
       },
       0,
       {}},
      {"replace a file link whole: the link is replaced",
       [&](auto& f) {
         return error_of(f.replace_file("filelink", "plain/tmp", 0600,
                                        [](const platform::PieceWriter& w) { return w("new"); }));
       },
       0,
       [&] {
         EXPECT_EQ(read_file(game / "filelink"), "new");
         EXPECT_EQ(fs::status(game / "filelink").permissions() & fs::perms::all,
                   fs::perms::owner_read | fs::perms::owner_write);
         EXPECT_FALSE(fs::exists(game / "plain/tmp"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant();
    auto folder = platform::GameFolder::open(game);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(c.run(*folder), c.error);
    if (c.after) c.after();
    EXPECT_EQ(snapshot(outside), before);
  }
}

TEST(GameFolder, LinksInsideAreNeverFollowed) {
  check_links_are_never_followed();
}

// Where the kernel lacks openat2, or a sandbox filters it, every path is walked component by
// component: the same rules hold. The child process answers openat2 with ENOSYS.
TEST(GameFolder, LinksInsideAreNeverFollowedWithoutOpenat2) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(2);
    if (::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) == 0 || errno != ENOSYS) ::_exit(3);
    check_links_are_never_followed();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no filter, 3: openat2 still answers; 1: see the child's failures";
}

TEST(GameFolder, TheFolderItselfMayBeALinkAndTextsNameItsPaths) {
  TempDir tmp;
  write_file(tmp / "real/a", "a");
  fs::create_symlink(tmp / "real", tmp / "game");
  auto folder = platform::GameFolder::open(tmp / "game");
  ASSERT_TRUE(folder);
  auto fd = folder->open_read("a");
  ASSERT_TRUE(fd);
  EXPECT_EQ(*platform::read_rest(fd->get()), "a");
  const std::string text = folder->text_of("x/y");
  EXPECT_EQ(text, (tmp / "game/x/y").string());
  EXPECT_EQ(folder->relative_of(text), "x/y");
  EXPECT_EQ(folder->relative_of((tmp / "gamex/y").string()), std::nullopt);
  EXPECT_EQ(folder->relative_of((tmp / "game/../y").string()), std::nullopt);
  EXPECT_EQ(folder->relative_of((tmp / "other").string()), std::nullopt);

  auto missing = platform::GameFolder::open(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno, ENOENT);
  auto made = platform::GameFolder::create(tmp / "missing/deep");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(fs::is_directory(tmp / "missing/deep"));
}

}  // namespace
