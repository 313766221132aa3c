#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/file_io.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A script that writes `word`, its arguments and its working folder to `out`.
void write_script(const fs::path& path, const std::string& word, const fs::path& out) {
  write_file(path, "#!/bin/sh\necho " + word + " \"$@\" > '" + out.string() + "'\npwd >> '" + out.string() +
                       "'\nexit 3\n");
  fs::permissions(path, fs::perms::owner_all);
}

// What was checked is what runs: a program started from its descriptor is the file the descriptor
// holds, even when its name has since been given to another file.
TEST(Process, AProgramStartedFromItsDescriptorIsTheFileChecked) {
  TempDir tmp;
  const fs::path program = tmp / "bin/game";
  const fs::path out = tmp / "out";
  write_script(program, "checked", out);
  const int fd = ::open(program.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  platform::Fd held(fd);

  write_script(tmp / "other", "swapped", out);
  fs::rename(tmp / "other", program);

  auto pid = platform::start_process(
      {.program = program, .program_fd = held.get(), .args = {"a b", "c"}, .working_dir = tmp.path()});
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(platform::wait_process(*pid), 3);
  EXPECT_EQ(read_file(out), "checked a b c\n" + tmp.path().string() + "\n");

  // Started by name, the name's file runs.
  auto by_name = platform::start_process({.program = program, .args = {}, .working_dir = tmp.path()});
  ASSERT_TRUE(by_name);
  EXPECT_EQ(platform::wait_process(*by_name), 3);
  EXPECT_EQ(read_file(out), "swapped\n" + tmp.path().string() + "\n");
}

TEST(Process, ADescriptorOfAFileThatMayNotRunFailsWithTheSystemError) {
  TempDir tmp;
  write_file(tmp / "data", "not a program");
  const int fd = ::open((tmp / "data").c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  platform::Fd held(fd);
  auto pid = platform::start_process({.program = tmp / "data", .program_fd = held.get()});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), EACCES);
}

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
