// Page-side tests: the test page runs inside the real web view of the test build and reports each
// check through the bridge; this side reads the reports, and plays the default browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "build_config.h"
#include "tests/shell/x_session.h"
#include "tests/support/test_support.h"

namespace {

using namespace shell_test;
using namespace std::chrono_literals;
namespace ts = testing_support;

// Whether some process runs `script`: its command line names it (a process ended but not yet
// reaped has none).
bool runs(const fs::path& script) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    const std::string cmdline{std::istreambuf_iterator<char>(in), {}};
    if (cmdline.find(script.string() + '\0') != std::string::npos) return true;
  }
  return false;
}

TEST(PageSide, BridgeEventsChannelsOperationsScopeAndStorage) {
  XSession x;
  ts::TempDir tmp;
  for (const char* d : {"home", "run", "data/applications", "config", "cache"})
    fs::create_directories(tmp / d);
  fs::permissions(tmp / "run", fs::perms::owner_all, fs::perm_options::replace);
  // The default browser is a script that notes every address it is asked to open.
  ts::write_file(tmp / "open.sh", "#!/bin/sh\necho \"$1\" >> " + (tmp / "opened.txt").string() + "\n");
  fs::permissions(tmp / "open.sh", fs::perms::owner_all);
  ts::write_file(tmp / "data/applications/fake-browser.desktop",
                 "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + (tmp / "open.sh").string() +
                     " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
  ts::write_file(tmp / "config/mimeapps.list",
                 "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
                 "x-scheme-handler/http=fake-browser.desktop\n");
  std::map<std::string, std::string> env = {
      {"DISPLAY", x.display()},
      {"HOME", (tmp / "home").string()},
      {"XDG_RUNTIME_DIR", (tmp / "run").string()},
      {"XDG_DATA_HOME", (tmp / "data").string()},
      {"XDG_CONFIG_HOME", (tmp / "config").string()},
      {"XDG_CACHE_HOME", (tmp / "cache").string()},
  };
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  for (const auto& [k, v] : gui_window_env()) env[k] = v;

  // First run: the whole suite, then a restart through the shell, after which the page finds what
  // it stored before.
  {
    Process host({ts::bin("shell-test-host").string()}, env, tmp / "out1", tmp / "err1");
    ASSERT_EQ(host.wait(120s), 0) << ts::read_file(tmp / "err1");
  }
  auto lines = ts::lines(ts::read_file(tmp / "out1"));
  std::vector<std::string> passed;
  std::string stored;
  bool restarted = false, done = false;
  for (const auto& l : lines) {
    if (l.starts_with("REPORT ok "))
      passed.push_back(l.substr(10));
    else if (l == "REPORT restarting")
      restarted = true;
    else if (l.starts_with("REPORT storage "))
      stored = l.substr(15);
    else if (l == "DONE")
      done = true;
    else
      ADD_FAILURE() << l;
  }
  // A check that never reported would be as bad as one that failed.
  for (const char* name :
       {"in shell", "inline script admitted by hash", "inline script of a CR LF file admitted by hash",
        "unknown inline script blocked", "invoke reply", "invoke error text", "unknown command", "event",
        "channel transport: 100 messages in order, then the end",
        "channel object: ordered handling and release", "refused plugin:dialog|save",
        "refused plugin:process|exit", "refused plugin:window|set_size",
        "serving: every route answers the HTML shell with the policy",
        "navigation away from the own origin refused", "frames cannot load another origin"})
    EXPECT_NE(std::find(passed.begin(), passed.end(), name), passed.end()) << name;
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(stored.starts_with("kept-")) << stored;
  EXPECT_TRUE(done);

  // Only the admitted addresses reached the browser, each once. Each open answers once the
  // browser's script has started, and the scripts write side by side: the order is theirs. The
  // host has ended, so every script it started has been started; once none runs any more, the
  // file holds all they wrote.
  std::string site = build_config::SITE_ORIGIN, orvalde = build_config::ORVALDE_SITE_ORIGIN;
  std::vector<std::string> admitted = {site, site + "/account", site + "/register",
                                       orvalde + "/de/news/first-snow", site + "/news/from-link"};
  std::sort(admitted.begin(), admitted.end());
  EXPECT_TRUE(eventually([&] { return !runs(tmp / "open.sh"); }, 30s));
  std::error_code ec;
  auto opened = fs::exists(tmp / "opened.txt", ec) ? ts::lines(ts::read_file(tmp / "opened.txt"))
                                                   : std::vector<std::string>{};
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, admitted);

  // A separate later start still has the page's local storage.
  {
    Process host({ts::bin("shell-test-host").string()}, env, tmp / "out2", tmp / "err2");
    ASSERT_EQ(host.wait(120s), 0) << ts::read_file(tmp / "err2");
  }
  EXPECT_EQ(ts::lines(ts::read_file(tmp / "out2")),
            (std::vector<std::string>{"REPORT storage " + stored, "DONE"}));
}

}  // namespace
