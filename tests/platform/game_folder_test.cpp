/*
 * Tests platform::GameFolder, whose operations take paths relative to an opened folder, to show
 * that none follows a symbolic link or leaves the folder. check_links_are_never_followed rebuilds
 * a game folder with planted links before every case and runs one operation. It then compares the
 * errno with the expected one, runs a follow-up check and confirms that the folder outside is
 * unchanged. The same cases run again under a seccomp filter that makes openat2 fail. Another test
 * shows that one refused openat2 does not switch every open to the fallback.
 */
#include "platform/game_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/seccomp_child.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using namespace std::string_literals;

// Every file below `root` with its content, folders as "/": what must not change outside.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to root, so snapshots taken before and after an operation compare
  // equal only when no entry under root was added, removed or changed in content.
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
  // This runs before every case, since many cases delete, replace or create entries; remove_all on
  // the game folder removes the links themselves, not what they point to.
  auto plant = [&] {
    fs::remove_all(game);
    write_file(game / "plain/file", "ours");
    fs::create_symlink(outside, game / "dirlink");
    fs::create_symlink(outside / "secret", game / "filelink");
    fs::create_symlink(outside, game / "plain/nested");
  };
  // Maps a result to 0 on success, to its errno on failure, and to -1 when the error carries no
  // errno, so each case's outcome compares as one int.
  auto error_of = [](const auto& r) { return r ? 0 : r.error().os_errno.value_or(-1); };
  // The string is five bytes long: two dots, a NUL, an x and a slash; passing the length keeps the
  // NUL, where a constructor from a plain literal would stop at it.
  const std::string escape("..\0x/", 5);

  struct Case {
    const char* name;
    std::function<int(const platform::GameFolder&)> run;  // the operation's errno, 0 for success
    int error;
    std::function<void()> after;  // what the folder looks like then
  };
  // A path that would pass through a link as a folder fails with ELOOP, and so do reading or
  // opening a final link. Creating, deleting, renaming or replacing at a final link acts on the
  // link itself, and listing a link fails with ENOTDIR.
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
         // make_dirs put a real folder where the link "nested" stood, so "x" was made inside the
         // game folder and not inside outside.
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
         // remove_tree returns nothing to check here; the outside snapshot after the case is what
         // shows that only the link went and not the folder it names.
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
         // status describes the link itself, as link_status does, rather than the file the link
         // points to.
         auto st = f.status("filelink");
         EXPECT_TRUE(st && st->kind == platform::FileKind::Link);
         return error_of(st);
       },
       0,
       {}},
      {"a link opens as no path", [&](auto& f) { return error_of(f.open_path("filelink")); }, ELOOP, {}},
      {"a path through a link is no path",
       [&](auto& f) { return error_of(f.open_path("dirlink/secret")); },
       ELOOP,
       {}},
      {"a plain file opens as a path", [&](auto& f) { return error_of(f.open_path("plain/file")); }, 0, {}},
      {"replace a file link whole: the link is replaced",
       [&](auto& f) {
         // The after-checks show that the temporary name plain/tmp is gone and that filelink is
         // now a regular file with mode 0600 holding "new", while the outside secret keeps
         // "theirs".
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
      // Every call ends a name at a NUL, so "..<NUL>x" would be "..": every operation refuses a
      // path holding one, whatever follows it. Up twice from "plain" is the folder beside the game
      // folder, where the check looks.
      {"folders up and out through NUL",
       [&](auto& f) { return error_of(f.make_dirs("plain/" + escape + escape + "escaped/deep"s)); }, EINVAL,
       [&] { EXPECT_FALSE(fs::exists(tmp / "escaped")); }},
      {"a folder beside made through NUL", [&](auto& f) { return error_of(f.make_dirs("plain/..\0x/new"s)); },
       EINVAL, [&] { EXPECT_FALSE(fs::exists(game / "new")); }},
      {"create through NUL", [&](auto& f) { return error_of(f.create_file(escape + "outside/new"s, 0644)); },
       EINVAL, [&] { EXPECT_FALSE(fs::exists(outside / "new")); }},
      {"read through NUL",
       [&](auto& f) { return error_of(f.open_read(escape + "outside/secret"s)); },
       EINVAL,
       {}},
      {"open a path through NUL",
       [&](auto& f) { return error_of(f.open_path(escape + "outside/secret"s)); },
       EINVAL,
       {}},
      {"delete through NUL",
       [&](auto& f) { return error_of(f.remove_file(escape + "outside/secret"s)); },
       EINVAL,
       {}},
      {"rename out through NUL", [&](auto& f) { return error_of(f.rename("plain/file", escape + "moved"s)); },
       EINVAL, [&] { EXPECT_EQ(read_file(game / "plain/file"), "ours"); }},
      {"rename in through NUL",
       [&](auto& f) { return error_of(f.rename(escape + "outside/secret"s, "plain/got")); },
       EINVAL,
       {}},
      {"link through NUL", [&](auto& f) { return error_of(f.link(escape + "outside/secret"s, "plain/got")); },
       EINVAL, [&] { EXPECT_FALSE(fs::exists(game / "plain/got")); }},
      {"status through NUL", [&](auto& f) { return error_of(f.status(escape + "outside"s)); }, EINVAL, {}},
      {"status of many through NUL",
       [&](auto& f) {
         platform::GameFolder::StatusReader reader(f);
         return error_of(reader.status(escape + "outside/secret"s));
       },
       EINVAL,
       {}},
      {"list through NUL", [&](auto& f) { return error_of(f.list(escape + "outside"s)); }, EINVAL, {}},
      {"a folder through NUL", [&](auto& f) { return error_of(f.folder(escape + "outside"s)); }, EINVAL, {}},
      {"remove a tree through NUL",
       [&](auto& f) {
         f.remove_tree(escape + "outside"s);
         f.remove_empty_dir(escape + "outside/sub"s);
         return 0;
       },
       0,
       {}},
      {"replace whole through NUL",
       [&](auto& f) {
         return error_of(f.replace_file(escape + "outside/secret"s, "plain/tmp", 0644,
                                        [](const platform::PieceWriter& w) { return w("new"); }));
       },
       EINVAL, [&] { EXPECT_FALSE(fs::exists(game / "plain/tmp")); }},
  };
  // Each case starts from a freshly planted folder and a newly opened GameFolder, so no case sees
  // what an earlier one removed or made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant();
    auto folder = platform::GameFolder::open(game);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(c.run(*folder), c.error);
    if (c.after) c.after();
    // This runs after every case, including the ones that succeed, so any write that reached
    // outside through a link or a NUL fails the case.
    EXPECT_EQ(snapshot(outside), before);
  }
}

TEST(GameFolder, LinksInsideAreNeverFollowed) {
  check_links_are_never_followed();
}

// Where the kernel lacks openat2 (ENOSYS), or a sandbox filters it (EPERM), every path is walked
// component by component: the same rules hold, case for case.
TEST(GameFolder, LinksInsideAreNeverFollowedWithoutOpenat2) {
  for (const int error : {ENOSYS, EPERM}) {
    SCOPED_TRACE(error);
    const int status = testing_support::in_filtered_child(testing_support::refuse_openat2(error), [error] {
      // A direct openat2 must now fail with exactly the filtered errno. If it succeeds or fails
      // otherwise, the child exits with 3 before any case runs, so a pass always means the
      // fallback walk was exercised.
      if (::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) == 0 || errno != error) ::_exit(3);
      check_links_are_never_followed();
    });
    EXPECT_EQ(status, 0) << "2: no filter, 3: openat2 still answers; 1: see the child's failures";
  }
}

// The descriptor this process has open on `path`, or -1.
int descriptor_of(const fs::path& path) {
  // Each entry under /proc/self/fd is a link named by its descriptor number, and its target is the
  // opened path; a read error lands in ec and leaves an empty path, which matches no argument.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) return std::stoi(e.path().filename().string());
  }
  return -1;
}

// An EPERM from openat2 may be one open refused for a reason of its own (a security module, a FUSE
// file system), not the call refused outright: that one open is walked instead, and every other
// still goes through openat2. Here openat2 refuses everything beneath folder "a" with EPERM and
// answers everything beneath folder "b" with EXDEV, which only openat2 can give.
TEST(GameFolder, OneRefusedOpenLeavesOpenat2OnForTheRest) {
  TempDir tmp;
  write_file(tmp / "a/f", "a");
  write_file(tmp / "b/f", "b");
  auto a = platform::GameFolder::open(tmp / "a");
  auto b = platform::GameFolder::open(tmp / "b");
  ASSERT_TRUE(a && b);
  // These are the descriptors that GameFolder::open keeps on each folder, found by path, so the
  // filter can tell opens beneath "a" from opens beneath "b" by openat2's first argument.
  const int fd_a = descriptor_of(tmp / "a");
  const int fd_b = descriptor_of(tmp / "b");
  ASSERT_GE(fd_a, 0);
  ASSERT_GE(fd_b, 0);
  // The filter loads the syscall number, and anything but openat2 jumps five statements ahead to
  // the allow. For openat2 it loads the first argument, the directory descriptor. fd_a returns
  // EPERM, a match on fd_b returns EXDEV, and any other descriptor is allowed.
  const std::vector<struct sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd_a), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd_b), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EXDEV),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const int status = testing_support::in_filtered_child(filter, [&] {
    // The refused open is walked, and reads what is there.
    auto fa = a->open_read("f");
    ASSERT_TRUE(fa) << fa.error().text();
    EXPECT_EQ(*platform::read_rest(fa->get()), "a");
    // A second open beneath "a" also succeeds, so the fallback handles a refusal each time, not
    // just the first.
    auto again = a->open_read("f");
    EXPECT_TRUE(again);
    // The rest still goes through openat2.
    auto fb = b->open_read("f");
    // Had the refusal under "a" switched every open to the walk, this would have read "b"; getting
    // the filter's EXDEV shows that openat2 was still used.
    ASSERT_FALSE(fb);
    EXPECT_EQ(fb.error().os_errno, EXDEV);
  });
  EXPECT_EQ(status, 0) << "2: no filter; 1: see the child's failures";
}

TEST(GameFolder, TheFolderItselfMayBeALinkAndTextsNameItsPaths) {
  TempDir tmp;
  write_file(tmp / "real/a", "a");
  fs::create_symlink(tmp / "real", tmp / "game");
  // Opening through a linked root works, since only links inside the folder are refused.
  auto folder = platform::GameFolder::open(tmp / "game");
  ASSERT_TRUE(folder);
  auto fd = folder->open_read("a");
  ASSERT_TRUE(fd);
  EXPECT_EQ(*platform::read_rest(fd->get()), "a");
  // text_of joins the path given to open, through the link name "game" rather than its target
  // "real", and relative_of maps that same text back to "x/y".
  const std::string text = folder->text_of("x/y");
  EXPECT_EQ(text, (tmp / "game/x/y").string());
  EXPECT_EQ(folder->relative_of(text), "x/y");
  // A string prefix alone does not count: "gamex" is a sibling. A path with ".." or with a NUL
  // also gives no relative path.
  EXPECT_EQ(folder->relative_of((tmp / "gamex/y").string()), std::nullopt);
  EXPECT_EQ(folder->relative_of((tmp / "game/../y").string()), std::nullopt);
  EXPECT_EQ(folder->relative_of((tmp / "other").string()), std::nullopt);
  EXPECT_EQ(folder->relative_of((tmp / "game").string() + "/..\0x/y"s), std::nullopt);

  auto missing = platform::GameFolder::open(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno, ENOENT);
  // Unlike open, which failed with ENOENT on this root, create makes the missing parents as well.
  auto made = platform::GameFolder::create(tmp / "missing/deep");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(fs::is_directory(tmp / "missing/deep"));
}

}  // namespace
