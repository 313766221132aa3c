/*
 * Runs the launcher-cmd binary as a child process with a fresh home and checks its standard output
 * and exit code. Commands on one command line are separated by "--", each prints one JSON line,
 * either {"ok":...} or {"error":...}, and the process exits with the status of the last command.
 */
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;

// The XDG variables are removed so the binary derives its folders from HOME alone, which the
// expected default install paths under home/.local/share rely on.
testing_support::RunResult driver(const std::vector<std::string>& args, const TempDir& home) {
  std::vector<std::string> argv = {testing_support::bin("launcher-cmd").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  testing_support::RunOptions opts;
  opts.env_set["HOME"] = home.path().string();
  opts.env_unset = {"XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  return testing_support::run(argv, opts);
}

TEST(LauncherCmd, SettingsGetInAnEmptyHomeCreatesNothing) {
  TempDir home;
  auto r = driver({"settings_get"}, home);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string local = (home / ".local/share").string();
  EXPECT_EQ(r.out,
            "{\"ok\":[{\"installDir\":null,\"installDirs\":{},\"game\":\"glimmerdale\",\"hideOnPlay\":true,"
            "\"locale\":null,\"region\":\"direct\"},{\"glimmerdale\":\"" +
                local + "/Tarvessin Glimmerdale\",\"orvalde\":\"" + local +
                "/Tarvessin Vennmarch\",\"orvalde-test\":\"" + local + "/Tarvessin Vennmarch Test\"}]}\n");
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(LauncherCmd, RunsCommandsInOrderAndExitsWithTheLastStatus) {
  TempDir home;
  auto r = driver({"settings_set", R"({"settings":{"region":"msk"}})", "--", "settings_get", "--",
                   "game_play", R"({"game":"nope"})"},
                  home);
  auto out = testing_support::lines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0], R"({"ok":null})");
  EXPECT_NE(out[1].find(R"("region":"msk")"), std::string::npos);
  // The first two commands succeed, but the third names an unknown game, so its status 1 becomes
  // the exit code.
  EXPECT_EQ(r.exit_code, 1);
  r = driver({"no_such_command"}, home);
  EXPECT_EQ(r.out, "{\"error\":\"Command no_such_command not found\"}\n");
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
