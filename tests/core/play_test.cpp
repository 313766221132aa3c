/*
 * Drives game_play through a DispatchFixture: each test stores settings with settings_set, records
 * an install state naming a shell script as the exe, calls game_play, then waits for the fixture's
 * task runner to go idle, by which time the game has exited. The script writes its working folder
 * and then each argument to a file, so a test reads back what started, where, and with which
 * server arguments. The shared playing flag, the shared job, and the fake app's events and window
 * calls show what game_play set while the game ran and what it left afterwards.
 */
#include "core/play.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog.h"
#include "engine/installed.h"
#include "engine/manifest_path.h"
#include "tests/core/env_guard.h"
#include "tests/core/fake_app.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;

// A home of its own for each test: settings and default install folders live in it.
class Play : public ::testing::Test {
 protected:
  ts::TempDir home;
  ts::EnvGuard env;
  // Each script writes here; it lies inside the temporary home, so every test starts without it.
  fs::path out = home / "game-saw.txt";

  // HOME and both XDG folders point into the temporary home, so the settings file and the default
  // install folders resolve inside it.
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home / ".config").string());
    env.set("XDG_DATA_HOME", (home / ".local/share").string());
  }

  // The id must be in the catalog: both optionals are dereferenced without a check.
  static fs::path default_dir(std::string_view id) {
    auto entry = core::find_game(id);
    return *core::default_install_dir((*entry)->name);
  }

  // Installs a shell script as the game: it writes its working folder and each argument to `out`,
  // then runs `tail` (the end of the script: a sleep, an exit code).
  void install_script(const fs::path& dir, const std::string& exe = "game.sh",
                      const std::string& tail = "exit 0") {
    // The exe is resolved like any manifest path, so "bin/x64/game.sh" lands in a subfolder of
    // dir.
    const fs::path script = engine::join_manifest_path(dir, exe);
    ts::write_file(script, "#!/bin/sh\npwd > '" + out.string() + "'\nfor a in \"$@\"; do echo \"$a\" >> '" +
                               out.string() + "'; done\n" + tail + "\n");
    // owner_all includes the execute bit; without it the start fails, as the permission test below
    // shows.
    fs::permissions(script, fs::perms::owner_all);
    record(dir, exe);
  }

  // Writes only the install state and never touches the exe, so the not-installed cases can name
  // an exe that is missing, a folder or a link.
  static void record(const fs::path& dir, const std::string& exe) {
    engine::Installed installed;
    installed.manifest.format = 1;
    installed.manifest.version = "1.0";
    installed.manifest.exe = exe;
    installed.manifest.files.push_back(engine::FileEntry{exe, 0, "", {}});
    // The state folder must exist before write_installed; a failed write fails the test here.
    fs::create_directories(engine::state_dir(dir));
    ASSERT_TRUE(engine::write_installed(dir, installed).has_value());
  }

  // Wraps json as {"settings": json}; settings_set answers "ok:null" on success.
  void settings(ts::DispatchFixture& f, const std::string& json) {
    ASSERT_EQ(f.call("settings_set", R"({"settings":)" + json + "}"), "ok:null");
  }

  std::vector<std::string> seen() const { return ts::lines(ts::read_file(out)); }
};

struct ArgsCase {
  std::string game;
  std::string region;
  std::vector<std::string> args;
};

// The expected arguments: none for the first two games on "direct", otherwise "--", "--server" and
// an origin. Region names match case-sensitively, so "Direct" and "MSK" fall to the site origin
// like "eu". The catalog entries at indices 1 and 2 supply the second game's own site and mirror
// and the test server, which the third game uses in every region.
std::vector<ArgsCase> args_cases() {
  const auto& cat = core::game_catalog();
  const std::string site(core::site_origin()), mirror(core::mirror_origin());
  const std::string o_site(*cat[1].site), o_mirror(*cat[1].mirror), test(*cat[2].test_server);
  auto server = [](const std::string& origin) { return std::vector<std::string>{"--", "--server", origin}; };
  return {
      {"glimmerdale", "direct", {}},
      {"glimmerdale", "msk", server(mirror)},
      {"glimmerdale", "eu", server(site)},
      {"glimmerdale", "Direct", server(site)},
      {"glimmerdale", "MSK", server(site)},
      {"orvalde", "direct", {}},
      {"orvalde", "msk", server(o_mirror)},
      {"orvalde", "eu", server(o_site)},
      {"orvalde-test", "direct", server(test)},
      {"orvalde-test", "msk", server(test)},
      {"orvalde-test", "eu", server(test)},
  };
}

// Every case reuses the same default folder, but the script's pwd line truncates out with ">", so
// no cleanup is needed between cases.
TEST_F(Play, ServerArgumentsFollowTheGameAndTheRegion) {
  for (const ArgsCase& c : args_cases()) {
    SCOPED_TRACE(c.game + " in " + c.region);
    ts::DispatchFixture f;
    settings(f, R"({"region":")" + c.region + R"(","hideOnPlay":false})");
    const fs::path dir = default_dir(c.game);
    install_script(dir);
    ASSERT_EQ(f.call("game_play", R"({"game":")" + c.game + R"("})"), "ok:null");
    // wait_idle returns only after the play task has seen the script exit, so out is complete when
    // it is read.
    f.tasks.wait_idle();
    std::vector<std::string> want = {dir.string()};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(seen(), want);
  }
}

TEST_F(Play, TheWorkingFolderIsTheInstallFolderAlsoForAnExecutableInASubfolder) {
  ts::DispatchFixture f;
  const fs::path dir = home / "Games/Glimmer";
  settings(f, R"({"installDir":")" + dir.string() + R"(","region":"direct"})");
  install_script(dir, "bin/x64/game.sh");
  ASSERT_EQ(f.call("game_play", R"({"game":"glimmerdale"})"), "ok:null");
  f.tasks.wait_idle();
  // Only the install folder is seen, not dir/bin/x64, and no server arguments follow, since the
  // region is "direct".
  EXPECT_EQ(seen(), std::vector<std::string>{dir.string()});
}

// Three endings: a normal exit after a 1.2 s sleep, an immediate exit, and the shell killing
// itself with signal 9, which is expected as code 137 (128 plus 9).
TEST_F(Play, ExitCodeAndWholeSecondsArriveInClosedAndTheWindowComesBack) {
  struct Case {
    std::string tail;
    std::string code;
    int min_seconds;  // whole seconds the game ran at least; a loaded machine may add some
  };
  for (const Case& c :
       {Case{"sleep 1.2; exit 7", "7", 1}, Case{"exit 0", "0", 0}, Case{"kill -9 $$", "137", 0}}) {
    SCOPED_TRACE(c.tail);
    ts::DispatchFixture f;
    install_script(default_dir("glimmerdale"), "game.sh", c.tail);
    ASSERT_EQ(f.call("game_play", R"({"game":"glimmerdale"})"), "ok:null");
    // The flag is already set when game_play returns, before the game has ended.
    EXPECT_TRUE(f.shared.playing->load());
    f.tasks.wait_idle();
    EXPECT_FALSE(f.shared.playing->load());
    ASSERT_EQ(f.app.events.size(), 1u);
    const std::string prefix = "game://closed {\"code\":" + c.code + ",\"seconds\":";
    ASSERT_TRUE(f.app.events[0].starts_with(prefix) && f.app.events[0].ends_with("}")) << f.app.events[0];
    const std::string seconds =
        f.app.events[0].substr(prefix.size(), f.app.events[0].size() - prefix.size() - 1);
    ASSERT_FALSE(seconds.empty());
    ASSERT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << seconds;
    EXPECT_GE(std::stoi(seconds), c.min_seconds);
    EXPECT_LE(std::stoi(seconds), c.min_seconds + 30);
    // The window is hidden when the game starts and shown again after it closes.
    EXPECT_EQ(f.app.window, (std::vector<std::string>{"hide", "show"}));  // hideOnPlay is on by default
  }
}

TEST_F(Play, WithHideOnPlayOffTheWindowIsLeftAlone) {
  ts::DispatchFixture f;
  settings(f, R"({"hideOnPlay":false})");
  install_script(default_dir("glimmerdale"));
  ASSERT_EQ(f.call("game_play", R"({"game":"glimmerdale"})"), "ok:null");
  f.tasks.wait_idle();
  EXPECT_TRUE(f.app.window.empty());
  EXPECT_EQ(f.app.events.size(), 1u);
}

// The script sleeps 1 s, so all three calls arrive while playing is set. Each guarded command is
// refused, the uninstall leaves the exe in place, and the job flag shows the refused update never
// started a job.
TEST_F(Play, WhileTheGameRunsEveryGuardedCommandIsRefused) {
  ts::DispatchFixture f;
  install_script(default_dir("glimmerdale"), "game.sh", "sleep 1");
  ASSERT_EQ(f.call("game_play", R"({"game":"glimmerdale"})"), "ok:null");
  EXPECT_EQ(f.call("game_play", R"({"game":"orvalde"})"), "error:in-use: playing");
  EXPECT_EQ(f.call("game_uninstall", R"({"game":"glimmerdale"})"), "error:in-use: playing");
  EXPECT_EQ(f.call("game_update", R"({"game":"glimmerdale","repair":false})"), "error:in-use: playing");
  f.tasks.wait_idle();
  EXPECT_TRUE(fs::exists(default_dir("glimmerdale") / "game.sh"));
  EXPECT_FALSE(f.shared.job->running.load());
}

// After each preparation, game_play must answer "error:not-installed", set no flag, leave the
// window alone and start no script, which the absent out file shows.
TEST_F(Play, NotInstalledUnlessTheStateNamesAnExistingSafeFile) {
  const fs::path dir = default_dir("glimmerdale");
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"no state", [] {}},
      {"exe missing", [&] { record(dir, "game.sh"); }},
      {"exe is a folder",
       [&] {
         fs::create_directories(dir / "game.sh");
         record(dir, "game.sh");
       }},
      {"exe outside the folder",
       [&] {
         // This writes evil.sh and a state into the parent folder; the state of dir then names a
         // path that climbs out of it.
         install_script(dir.parent_path(), "evil.sh");
         record(dir, "../evil.sh");
       }},
      // The exe is reached beneath the folder like every other path: the program a link points
      // at never runs, wherever the link stands.
      {"exe a link to a program elsewhere",
       [&] {
         // The default exe name puts game.sh in a sibling folder, which the link below points at.
         install_script(dir.parent_path() / "elsewhere");
         fs::create_directories(dir);
         fs::create_symlink(dir.parent_path() / "elsewhere/game.sh", dir / "game.sh");
         record(dir, "game.sh");
       }},
      {"exe a link to a program beside it",
       [&] {
         install_script(dir, "real.sh");
         fs::create_symlink("real.sh", dir / "game.sh");
         record(dir, "game.sh");
       }},
      {"exe in a folder that is a link to one elsewhere",
       [&] {
         install_script(dir.parent_path() / "elsewhere", "bin/game.sh");
         fs::create_directories(dir);
         fs::create_symlink(dir.parent_path() / "elsewhere/bin", dir / "bin");
         record(dir, "bin/game.sh");
       }},
      {"exe named with a NUL",
       [&] {
         install_script(dir);
         // The length 12 keeps the embedded NUL, so the name is longer than "game.sh", although a
         // C string would stop at that existing file.
         record(dir, std::string("game.sh\0.exe", 12));
       }},
      {"broken state",
       [&] {
         install_script(dir);
         // The exe is real, but the state file no longer parses.
         ts::write_file(engine::installed_json_path(dir), "{not json");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty install folder, no sibling folder and no out file.
    fs::remove_all(dir);
    fs::remove_all(dir.parent_path() / "elsewhere");
    fs::remove(out);
    c.prepare();
    ts::DispatchFixture f;
    EXPECT_EQ(f.call("game_play", R"({"game":"glimmerdale"})"), "error:not-installed");
    EXPECT_FALSE(f.shared.playing->load());
    EXPECT_TRUE(f.app.window.empty());
    f.tasks.wait_idle();
    EXPECT_FALSE(fs::exists(out));
  }
}

// Another process of the player's swaps the exe, again and again, between the game's own program
// and a link to a program elsewhere while the game is started: whichever of the two the check
// saw, what starts is the file that was checked, so the program elsewhere never runs. A race, so
// it runs a bounded number of rounds; with the program looked up by its path again to start it,
// the link meets the start in a good share of them.
TEST_F(Play, WhatStartsIsTheFileThatWasCheckedWhateverTakesItsNameMeanwhile) {
  const fs::path dir = default_dir("glimmerdale");
  const fs::path elsewhere = home / "elsewhere/game.sh";
  const fs::path ran_elsewhere = home / "elsewhere-ran.txt";
  ts::write_file(elsewhere, "#!/bin/sh\necho ran > '" + ran_elsewhere.string() + "'\n");
  fs::permissions(elsewhere, fs::perms::owner_all);
  install_script(dir, "real.sh");
  record(dir, "game.sh");
  // A hard link is renamed over game.sh, so the name always exists, either as the real program or
  // as the link; errors are ignored through ec.
  const auto put_real = [&] {
    std::error_code ec;
    fs::create_hard_link(dir / "real.sh", dir / ".real", ec);
    fs::rename(dir / ".real", dir / "game.sh", ec);
  };
  std::atomic<bool> stop{false};
  // Swaps game.sh between a symbolic link to the outside script and the real file until stop is
  // set.
  std::thread swapper([&] {
    while (!stop.load()) {
      std::error_code ec;
      fs::create_symlink(elsewhere, dir / ".link", ec);
      fs::rename(dir / ".link", dir / "game.sh", ec);
      put_real();
    }
  });
  ts::DispatchFixture f;
  settings(f, R"({"hideOnPlay":false})");
  // Up to 1000 rounds, ending at the first failure. "not-installed" is a valid answer when the
  // check met the link.
  for (int round = 0; round < 1000 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    const std::string answer = f.call("game_play", R"({"game":"glimmerdale"})");
    EXPECT_TRUE(answer == "ok:null" || answer == "error:not-installed") << answer;
    // Once the game has ended, whatever started has run.
    f.tasks.wait_idle();
    // The outside script writes ran_elsewhere when it runs, so its absence shows it never started.
    EXPECT_FALSE(fs::exists(ran_elsewhere)) << "the program elsewhere ran";
  }
  stop = true;
  swapper.join();

  // Left alone, the game's own program starts.
  put_real();
  fs::remove(out);
  ASSERT_EQ(f.call("game_play", R"({"game":"glimmerdale"})"), "ok:null");
  f.tasks.wait_idle();
  EXPECT_EQ(seen(), std::vector<std::string>{dir.string()});
  EXPECT_FALSE(fs::exists(ran_elsewhere));
}

TEST_F(Play, AProgramThatCannotStartNamesItselfAndLeavesNothingSet) {
  ts::DispatchFixture f;
  const fs::path dir = default_dir("glimmerdale");
  install_script(dir);
  // Read and write but no execute: the start fails with EACCES, and the error names the path.
  fs::permissions(dir / "game.sh", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(f.call("game_play", R"({"game":"glimmerdale"})"),
            "error:" + (dir / "game.sh").string() + ": Permission denied (os error 13)");
  EXPECT_FALSE(f.shared.playing->load());
  EXPECT_TRUE(f.app.window.empty());
  // Ids are case-sensitive: a name differing only in case is an unknown game.
  EXPECT_EQ(f.call("game_play", R"({"game":"Glimmerdale"})"), "error:unknown game: Glimmerdale");
  EXPECT_FALSE(f.shared.playing->load());
}

TEST(GameClosedJson, CodeOrNullThenSeconds) {
  // A negative code passes through unchanged; a missing code is written as null.
  EXPECT_EQ(core::game_closed_json({-1073741819, 5}), R"({"code":-1073741819,"seconds":5})");
  EXPECT_EQ(core::game_closed_json({std::nullopt, 0}), R"({"code":null,"seconds":0})");
}

}  // namespace
