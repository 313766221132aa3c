#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(OwnProcess, NamesItsProgramAndArguments) {
  const fs::path exe = platform::own_executable();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "platform_tests");
  auto args = platform::own_command_line();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(fs::path(args[0]).filename(), "platform_tests");
}

// What `replace_process` does to the process it replaces, seen from a child that calls it: the
// exit status of the new image, or 100 + the errno of a failed replacement.
int replaced_child(const fs::path& program, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    base::Error e = platform::replace_process(program, args);
    ::_exit(100 + e.os_errno.value_or(0));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A restart must not hand the old image's descriptors (the web view's connections, the guard's
// lock) to the new one, whose guard would then find its own lock taken.
TEST(ReplaceProcess, TheNewImageInheritsNoDescriptorButTheStandardStreams) {
  testing_support::TempDir tmp;
  const int fd = ::open((tmp / "held").c_str(), O_RDWR | O_CREAT, 0600);  // no O_CLOEXEC
  ASSERT_GE(fd, 3);
  const std::string probe =
      "test -e /proc/self/fd/" + std::to_string(fd) + " && exit 1; test -e /proc/self/fd/2";
  EXPECT_EQ(replaced_child("/bin/sh", {"sh", "-c", probe}), 0);
  ::close(fd);
}

TEST(ReplaceProcess, AFailedReplacementReturnsTheSystemsError) {
  testing_support::TempDir tmp;
  EXPECT_EQ(replaced_child(tmp / "missing", {"missing"}), 100 + ENOENT);
}

}  // namespace
