#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "tests/core/env_guard.h"
#include "tests/core/fake_app.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::DispatchFixture;
using testing_support::EnvGuard;
using testing_support::TempDir;

std::string available_of(const std::filesystem::path& p) {
  struct statvfs st {};
  statvfs(p.c_str(), &st);
  return std::to_string(static_cast<unsigned long long>(st.f_bavail) * st.f_frsize);
}

TEST(DiskFree, WalksUpToAnExistingAncestor) {
  TempDir dir;
  DispatchFixture f;
  testing_support::write_file(dir / "file", "x");
  // Free space moves while other tests write; compare against a reading taken right after.
  auto check = [&](const std::string& arg, const std::filesystem::path& measured) {
    std::string answer =
        f.call("disk_free", json::Writer().begin_object().key("dir").string(arg).end_object().take());
    std::string expected = "ok:" + available_of(measured);
    if (answer != expected) {
      ASSERT_EQ(answer.substr(0, 3), "ok:") << arg;
      EXPECT_NEAR(std::stod(answer.substr(3)), std::stod(expected.substr(3)), 64.0 * 1024 * 1024) << arg;
    }
  };
  check((dir / "a/b/c").string(), dir.path());
  check((dir / "file").string(), dir.path());
  check((dir / "file/below").string(), dir.path());
  check("/", "/");
  EXPECT_EQ(f.call("disk_free", R"({"dir":""})"), "ok:null");
  EXPECT_EQ(f.call("disk_free", R"({"dir":"no-such-relative-name"})"), "ok:null");
  EXPECT_EQ(f.call("disk_free", R"({"dir":"no-such/relative/path"})"), "ok:null");
}

struct OpenTest : ::testing::Test {
  TempDir home;
  EnvGuard env;
  DispatchFixture f;
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.unset("XDG_CONFIG_HOME");
    env.unset("XDG_DATA_HOME");
  }
};

TEST_F(OpenTest, OpenDirCreatesTheFolderAndOpensIt) {
  auto dir = home / ".local/share/Tarvessin Vennmarch";
  EXPECT_EQ(f.call("game_open_dir", R"({"game":"orvalde"})"), "ok:null");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  ASSERT_EQ(f.app.opened.size(), 1u);
  EXPECT_EQ(f.app.opened[0], dir.string());

  testing_support::write_file(home / ".config/com.tarvessin.launcher/settings.json",
                              R"({"installDir":")" + (home / "chosen/deep").string() + R"("})");
  EXPECT_EQ(f.call("game_open_dir", R"({"game":"glimmerdale"})"), "ok:null");
  EXPECT_TRUE(std::filesystem::is_directory(home / "chosen/deep"));

  // The folder stays even when opening it fails.
  f.app.open_error = "no handler";
  EXPECT_EQ(f.call("game_open_dir", R"({"game":"orvalde-test"})"), "error:no handler");
  EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/Tarvessin Vennmarch Test"));

  testing_support::write_file(home / "blocker", "x");
  testing_support::write_file(home / ".config/com.tarvessin.launcher/settings.json",
                              R"({"installDir":")" + (home / "blocker/sub").string() + R"("})");
  EXPECT_EQ(f.call("game_open_dir", R"({"game":"glimmerdale"})"), "error:Not a directory (os error 20)");
}

TEST_F(OpenTest, OpenLogsCreatesTheEngineLogFolder) {
  EXPECT_EQ(f.call("game_open_logs", R"({"game":"ignored"})"), "ok:null");
  auto logs = home / ".local/share/godot/app_userdata/tarvezzin/logs";
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  ASSERT_EQ(f.app.opened.size(), 1u);
  EXPECT_EQ(f.app.opened[0], logs.string());
  env.unset("HOME");
  EXPECT_EQ(f.call("game_open_logs"), "error:unknown path");
}

}  // namespace
