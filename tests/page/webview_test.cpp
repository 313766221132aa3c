// The real page in the real web view under the launcher's policy: the shell's test host serves
// the built page (with the probe script of probe.js first) and answers its start-up commands.
#include <gtest/gtest.h>

#include "tests/shell/x_session.h"
#include "tests/support/test_support.h"

namespace {

using namespace shell_test;
using namespace std::chrono_literals;
namespace ts = testing_support;

TEST(RealPage, LoadsUnderThePolicyWithNoBlockedScriptAndAnswersTheStartUpCommand) {
  XSession x;
  ts::TempDir tmp;
  for (const char* d : {"home", "run", "config", "cache", "data"}) fs::create_directories(tmp / d);
  fs::permissions(tmp / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::map<std::string, std::string> env = {
      {"DISPLAY", x.display()},
      {"HOME", (tmp / "home").string()},
      {"XDG_RUNTIME_DIR", (tmp / "run").string()},
      {"XDG_CONFIG_HOME", (tmp / "config").string()},
      {"XDG_CACHE_HOME", (tmp / "cache").string()},
      {"XDG_DATA_HOME", (tmp / "data").string()},
  };
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  for (const auto& [k, v] : gui_sanitizer_env()) env[k] = v;

  Process host({ts::bin("page-test-host").string()}, env, tmp / "out", tmp / "err");
  ASSERT_EQ(host.wait(240s), 0) << ts::read_file(tmp / "err");

  std::vector<std::string> problems, states;
  bool done = false;
  for (const auto& l : ts::lines(ts::read_file(tmp / "out"))) {
    if (l.starts_with("REPORT STATE "))
      states.push_back(l.substr(13));
    else if (l == "DONE")
      done = true;
    else
      problems.push_back(l);
  }
  EXPECT_EQ(problems, std::vector<std::string>{}) << ts::read_file(tmp / "err");
  // German comes only from the host's settings_get answer: the command went there and back. The
  // colour mode and the configuration come from the HTML shell's inline scripts, which run only
  // when the served policy holds their hashes.
  EXPECT_EQ(states, std::vector<std::string>{"lang=de dir=ltr mode=dark config=true font=true"});
  EXPECT_TRUE(done);
}

}  // namespace
