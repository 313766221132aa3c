/*
 * Checks the platform file status calls against files made on disk. link_status describes a name
 * itself and never follows a link, while status_of follows links and also accepts an open
 * descriptor. Each test builds its files in a fresh TempDir and compares kind, size, link count,
 * mode, modification time and identity with what it set up.
 */
#include "platform/file_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

TEST(LinkStatus, NamesEachKindWithoutFollowingALink) {
  TempDir tmp;
  write_file(tmp / "file", "twelve bytes");
  fs::create_hard_link(tmp / "file", tmp / "second-name");
  fs::create_directory(tmp / "folder");
  fs::create_symlink("file", tmp / "link");
  fs::create_symlink("nowhere", tmp / "dangling");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // UTIME_OMIT leaves the access time alone, and the modification time becomes one day before the
  // epoch plus 250 ns, so the later comparison shows that a negative seconds value and its
  // nanoseconds both come back intact.
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = -86400, .tv_nsec = 250}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "file").c_str(), times, 0), 0);

  // A link's expected size is the length of its target text: "file" gives 4 and "nowhere" gives 7,
  // and the dangling one shows the target need not exist.
  struct Case {
    const char* name;
    platform::FileKind kind;
    std::uint64_t size;
  } cases[] = {
      {"file", platform::FileKind::Regular, 12}, {"folder", platform::FileKind::Folder, 0},
      {"link", platform::FileKind::Link, 4},     {"dangling", platform::FileKind::Link, 7},
      {"fifo", platform::FileKind::Other, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = platform::link_status(tmp / c.name);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->kind, c.kind);
    // A folder's size depends on the file system, so it is not compared.
    if (c.kind != platform::FileKind::Folder) {
      EXPECT_EQ(st->size, c.size);
    }
  }

  auto file = platform::link_status(tmp / "file");
  ASSERT_TRUE(file);
  // The count is 2 because of the hard link "second-name"; the link's own count of 1 shows that
  // link_status did not follow it to the file.
  EXPECT_EQ(file->links, 2u);
  EXPECT_EQ(file->modified, (platform::FileTime{.seconds = -86400, .nanoseconds = 250}));
  EXPECT_EQ(platform::link_status(tmp / "link")->links, 1u);
}

// What the engine tells files apart by: one file under two names and through its descriptor is one
// identity, another file of the same bytes is another; a link is followed by `status_of` alone.
TEST(FileStatus, OneFileIsOneIdentityAndALinkIsFollowedOnlyWhenAsked) {
  TempDir tmp;
  write_file(tmp / "file", "twelve bytes");
  write_file(tmp / "copy", "twelve bytes");
  fs::create_hard_link(tmp / "file", tmp / "second-name");
  fs::create_symlink("file", tmp / "link");
  fs::permissions(tmp / "file", fs::perms(0750));
  // The file is opened under its second name, so the identity compared below comes from the
  // descriptor alone, not from the path "file".
  const int fd = ::open((tmp / "second-name").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto by_fd = platform::status_of(fd);
  ::close(fd);
  ASSERT_TRUE(by_fd) << by_fd.error().text();
  auto by_name = platform::status_of(tmp / "file");
  auto through_link = platform::status_of(tmp / "link");
  auto the_link = platform::link_status(tmp / "link");
  auto copy = platform::status_of(tmp / "copy");
  ASSERT_TRUE(by_name && through_link && the_link && copy);

  EXPECT_EQ(by_fd->identity, by_name->identity);
  EXPECT_EQ(through_link->identity, by_name->identity);
  EXPECT_NE(copy->identity, by_name->identity);
  EXPECT_NE(the_link->identity, by_name->identity);
  EXPECT_EQ(through_link->kind, platform::FileKind::Regular);
  EXPECT_EQ(through_link->size, 12u);
  EXPECT_EQ(by_fd->links, 2u);
  EXPECT_EQ(by_fd->mode, 0750u);
  EXPECT_EQ(the_link->kind, platform::FileKind::Link);
  EXPECT_EQ(platform::status_of(tmp / "missing").error().os_errno, ENOENT);
}

TEST(LinkStatus, AMissingNameIsTheSystemsError) {
  TempDir tmp;
  auto st = platform::link_status(tmp / "missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().os_errno, ENOENT);
  EXPECT_NE(st.error().text().find("(os error 2)"), std::string::npos);
}

}  // namespace
