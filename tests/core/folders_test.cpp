#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "tests/core/env_guard.h"
#include "tests/core/fake_app.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::DispatchFixture;
using testing_support::EnvGuard;
using testing_support::TempDir;

// Gives the free space an unprivileged user can use at p: f_bavail blocks times f_frsize bytes, as
// a decimal string in the same form as the command's answer. The cast widens the product to 64
// bits before multiplying.
std::string available_of(const std::filesystem::path& p) {
  struct statvfs st {};
  statvfs(p.c_str(), &st);
  return std::to_string(static_cast<unsigned long long>(st.f_bavail) * st.f_frsize);
}

// A path that does not exist is answered with the free space of its nearest existing ancestor.
// Both a/b/c and file/below resolve to dir, and so does a regular file. Empty and relative names
// are not resolved at all.
TEST(DiskFree, WalksUpToAnExistingAncestor) {
  TempDir dir;
  DispatchFixture f;
  testing_support::write_file(dir / "file", "x");
  // Free space moves while other tests write; compare against a reading taken right after.
  auto check = [&](const std::string& arg, const std::filesystem::path& measured) {
    // The answer is built from {"dir": arg}. An exact match passes. Otherwise it must still start
    // with "ok:" and lie within 64 MiB of the fresh reading of measured.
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
  // An empty name gives ok:null. So do relative names with or without slashes, so neither is
  // resolved against the working folder.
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
  // With no settings file, game_open_dir creates the default data folder of orvalde. It opens that
  // folder with the space in its name percent-encoded as %20.
  EXPECT_EQ(f.call("game_open_dir", R"({"game":"orvalde"})"), "ok:null");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  ASSERT_EQ(f.app.opened.size(), 1u);
  EXPECT_EQ(f.app.opened[0], "file://" + home.path().string() + "/.local/share/Tarvessin%20Vennmarch");

  // An installDir in settings.json is used for glimmerdale, and every missing level of it is
  // created.
  testing_support::write_file(home / ".config/com.tarvessin.launcher/settings.json",
                              R"({"installDir":")" + (home / "chosen/deep").string() + R"("})");
  EXPECT_EQ(f.call("game_open_dir", R"({"game":"glimmerdale"})"), "ok:null");
  EXPECT_TRUE(std::filesystem::is_directory(home / "chosen/deep"));

  // The folder stays even when opening it fails.
  f.app.open_error = "no handler";
  // The opener's error text comes back unchanged after "error:".
  EXPECT_EQ(f.call("game_open_dir", R"({"game":"orvalde-test"})"), "error:no handler");
  EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/Tarvessin Vennmarch Test"));

  // A regular file named blocker makes blocker/sub impossible to create, and the failed create's
  // OS message is the answer.
  testing_support::write_file(home / "blocker", "x");
  testing_support::write_file(home / ".config/com.tarvessin.launcher/settings.json",
                              R"({"installDir":")" + (home / "blocker/sub").string() + R"("})");
  EXPECT_EQ(f.call("game_open_dir", R"({"game":"glimmerdale"})"), "error:Not a directory (os error 20)");
}

// A folder reaches the opener only as the file:// address of its path, whatever its name says.
TEST_F(OpenTest, AFolderIsOpenedAsItsFileAddress) {
  const std::string base = (home / "games").string();
  struct Case {
    std::string folder;
    std::string uri;
  };
  const Case cases[] = {
      {base + "/https://evil.example/x", "file://" + base + "/https://evil.example/x"},
      {base + "/smb://host/share", "file://" + base + "/smb://host/share"},
      {base + "/a b#c?d%e", "file://" + base + "/a%20b%23c%3Fd%25e"},
  };
  for (const Case& c : cases) {
    json::Writer w;
    w.begin_object().key("installDir").string(c.folder).end_object();
    testing_support::write_file(home / ".config/com.tarvessin.launcher/settings.json", w.take());
    // The list is cleared each round, so opened[0] is this round's address.
    f.app.opened.clear();
    EXPECT_EQ(f.call("game_open_dir", R"({"game":"glimmerdale"})"), "ok:null") << c.folder;
    ASSERT_EQ(f.app.opened.size(), 1u) << c.folder;
    EXPECT_EQ(f.app.opened[0], c.uri);
    EXPECT_TRUE(std::filesystem::is_directory(c.folder)) << c.folder;
  }
}

// Install folders are absolute paths. A relative one, stored by hand or by an older launcher, is
// refused by every command that would use it, and nothing lands in the working folder.
TEST_F(OpenTest, ARelativeInstallFolderIsRefusedWhereverItIsUsed) {
  TempDir cwd;
  const auto old_cwd = std::filesystem::current_path();
  // The process working folder is moved into a temp dir so that anything a command creates
  // relative to it can be listed afterwards. It is restored before the final EXPECT.
  std::filesystem::current_path(cwd.path());
  // None of the five starts with a slash; " /g" starts with a space. So each is relative.
  for (std::string folder : {"https://evil.example/x", "smb://host/share", "games/here", "./g", " /g"}) {
    json::Writer w;
    w.begin_object()
        .key("installDirs")
        .begin_object()
        .key("orvalde")
        .string(folder)
        .end_object()
        .end_object();
    testing_support::write_file(home / ".config/com.tarvessin.launcher/settings.json", w.take());
    // The refusal names the game and quotes the folder exactly as it was stored.
    const std::string refused =
        "error:the install folder of Tarvessin Vennmarch is not an absolute path: " + folder;
    for (const char* command : {"game_open_dir", "game_status", "game_play", "game_uninstall"})
      EXPECT_EQ(f.call(command, R"({"game":"orvalde"})"), refused) << command << " " << folder;
    EXPECT_EQ(f.call("game_update", R"({"game":"orvalde","repair":false})"), refused) << folder;
    // The other games keep their folders.
    EXPECT_EQ(f.call("game_open_dir", R"({"game":"orvalde-test"})"), "ok:null");
  }
  // This is one successful open of orvalde-test per folder in the loop, and no other open.
  EXPECT_EQ(f.app.opened.size(), 5u);
  std::vector<std::string> left;
  // Lists whatever was left in the temporary working folder; the list must be empty.
  for (const auto& e : std::filesystem::directory_iterator(cwd.path())) left.push_back(e.path().filename());
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(OpenTest, OpenLogsCreatesTheEngineLogFolder) {
  EXPECT_EQ(f.call("game_open_logs", R"({"game":"ignored"})"), "ok:null");
  auto logs = home / ".local/share/godot/app_userdata/tarvezzin/logs";
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  ASSERT_EQ(f.app.opened.size(), 1u);
  EXPECT_EQ(f.app.opened[0], "file://" + logs.string());
  env.unset("HOME");
  // With HOME unset there is no base path, even when the call has no args at all.
  EXPECT_EQ(f.call("game_open_logs"), "error:unknown path");
}

}  // namespace
