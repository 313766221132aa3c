// The file that the manifest names as its exe can be started after every job that succeeds, whether
// the job rebuilt it or kept it as it was: a new version may name a file that the old one had as an
// ordinary file, and a file may lose its mode on disk. The status would call such a game playable
// while its start fails with "Permission denied".
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "tests/engine/install_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using install_fixture::Install;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(Install, TheExeCanBeStartedAfterEveryJobWhetherItWasRebuiltOrKept) {
  struct Case {
    const char* name;
    std::function<void()> between;  // after the install of 1.0
    bool repair;
    std::string exe;
  };
  const Case cases[] = {
      {"a new version names a kept file as its exe", [this] { publish("1.1", "tools/run.sh"); }, false,
       "tools/run.sh"},
      {"the exe lost its mode, and an update runs",
       [this] { fs::permissions(dir / "game.bin", fs::perms(0644)); }, false, "game.bin"},
      {"the exe lost its mode, and a repair runs",
       [this] { fs::permissions(dir / "game.bin", fs::perms(0644)); }, true, "game.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::remove_all(src);
    ts::write_file(src / "game.bin", "#!/bin/sh\necho game\n");
    ts::write_file(src / "tools/run.sh", "#!/bin/sh\necho tool\n");
    publish("1.0");
    ASSERT_TRUE(install().has_value());
    ASSERT_EQ(mode_of(dir / "game.bin"), 0755u);
    ASSERT_EQ(mode_of(dir / "tools/run.sh"), 0644u);

    c.between();
    auto r = install(c.repair);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Kept, not rebuilt: nothing was fetched for it.
    EXPECT_TRUE(chunk_requests().empty());
    EXPECT_EQ(mode_of(dir / c.exe), 0755u);
    try {
      const auto ran = ts::run({(dir / c.exe).string()});
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
      EXPECT_EQ(ran.out, c.exe == "game.bin" ? "game\n" : "tool\n");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

}  // namespace
