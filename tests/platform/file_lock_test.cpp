#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// A lock belongs to one opening of the file: a second opening, even in this process, finds it
// taken until the first is closed.
TEST(FileLock, IsHeldUntilItsDescriptorCloses) {
  TempDir tmp;
  auto first = platform::open_lock_file(tmp / "instance.lock");
  ASSERT_TRUE(first) << first.error().text();
  auto second = platform::open_lock_file(tmp / "instance.lock");
  ASSERT_TRUE(second) << second.error().text();

  EXPECT_EQ(platform::try_lock(*first), true);
  EXPECT_EQ(platform::try_lock(*second), false);
  first->reset();
  EXPECT_EQ(platform::try_lock(*second), true);

  struct stat st {};
  ASSERT_EQ(::stat((tmp / "instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A link planted under the lock's name could make the launcher create or lock a file elsewhere.
TEST(FileLock, ALinkInItsPlaceIsRefused) {
  TempDir tmp;
  fs::create_symlink(tmp / "elsewhere", tmp / "instance.lock");
  auto lock = platform::open_lock_file(tmp / "instance.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().os_errno, ELOOP);
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

}  // namespace
