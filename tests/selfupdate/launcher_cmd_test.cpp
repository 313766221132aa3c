// The two commands end to end through the test command driver, whose self-update origins and key
// come from the environment (cmake/test_build_config.cpp.in): the check, and an install that ends
// the process after starting the verified installer.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "tests/selfupdate/fixture.h"

namespace {

using namespace testing_support;

constexpr const char* kInstallerPath = "/downloads/launcher/installer.run";

// Whether a running process names a path below `folder` in its command line, as the shell running
// a script installer from the driver's temporary folder does.
bool runs_from(const fs::path& folder) {
  const std::string prefix = folder.string() + "/";
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream f(it->path() / "cmdline", std::ios::binary);
    if (!f) continue;  // not a process, or one that has just ended
    const std::string line{std::istreambuf_iterator<char>(f), {}};
    for (std::size_t at = 0; at < line.size();) {
      std::size_t stop = line.find('\0', at);
      if (stop == std::string::npos) stop = line.size();
      if (std::string_view(line).substr(at, stop - at).starts_with(prefix)) return true;
      at = stop + 1;
    }
  }
  return false;
}

class LauncherCmd : public SelfUpdateTest {
 protected:
  RunResult launcher_cmd(std::vector<std::string> args) {
    args.insert(args.begin(), bin("launcher-cmd-test").string());
    RunOptions opts;
    opts.env_set = {{"HOME", (dir / "home").string()},
                    {"XDG_CONFIG_HOME", (dir / "config").string()},
                    {"TMPDIR", (dir / "tmp").string()},
                    {"SSL_CERT_FILE", FeedServer::ca_file().string()},
                    {"QX_TEST_SITE_ORIGIN", sources.site_origin},
                    {"QX_TEST_MIRROR_ORIGIN", sources.mirror_origin},
                    {"QX_TEST_UPDATER_PUBKEY", sources.updater.pubkey}};
    return run(args, opts);
  }
  void set_region(const std::string& region) {
    write_file(dir / "config" / "com.tarvessin.launcher" / "settings.json",
               R"({"region":")" + region + R"("})");
  }
  // The detached installer may still be running when the driver has ended.
  std::optional<std::string> wait_for_marker() {
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(marker())) {
        std::string text = read_file(marker());
        if (text.ends_with("\n")) return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
};

TEST_F(LauncherCmd, CheckAnswersTheUpdateInfoFromTheRegionsFirstSource) {
  publish_feed(site, {"0.2.0", "с сайта", site.url("i.run"), "s"});
  publish_feed(mirror, {"0.2.0", std::nullopt, mirror.url("i.run"), "s"});

  RunResult r = launcher_cmd({"self_update_check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"ok":{"version":"0.2.0","notes":"с сайта"}})"
                   "\n");
  EXPECT_TRUE(mirror.requests().empty());
  std::vector<RequestRecord> asked = site.records();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, kFeedPath);
  EXPECT_FALSE(asked[0].headers.contains("user-agent"));

  set_region("msk");
  r = launcher_cmd({"self_update_check"});
  EXPECT_EQ(r.out, R"({"ok":{"version":"0.2.0","notes":null}})"
                   "\n");
  EXPECT_EQ(mirror.requests(), std::vector<std::string>{std::string("GET ") + kFeedPath});
}

TEST_F(LauncherCmd, InstallStartsTheVerifiedInstallerWithPassiveAndExitsZero) {
  struct Case {
    std::string name;
    SigForm form;
    bool base64;
  };
  const Case cases[] = {{"prehashed signature as text", SigForm::Prehashed, false},
                        {"legacy signature in base64", SigForm::Legacy, true}};
  for (const Case& c : cases) {
    fs::remove(marker());
    site.clear_log();
    const std::string script = installer_script();
    std::string sig = publish_installer(site, kInstallerPath, script, c.form);
    if (c.base64) sig = base64_of(dir / "sig.b64", sig);
    publish_feed(site, {"0.2.0", "notes", origin_of(site) + kInstallerPath, sig});

    RunResult r =
        launcher_cmd({"self_update_check", "--", "self_update_install", R"({"progress":{"$channel":true}})"});
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 2u) << c.name << "\n" << r.out;
    EXPECT_EQ(out[0], R"({"ok":{"version":"0.2.0","notes":"notes"}})");
    // Progress messages only: a successful start never answers.
    const std::string size = std::to_string(script.size());
    for (std::size_t i = 1; i < out.size(); ++i)
      EXPECT_TRUE(out[i].starts_with(R"({"channel":"progress","message":{"got":)")) << out[i];
    EXPECT_EQ(out.back(), R"({"channel":"progress","message":{"got":)" + size + R"(,"size":)" + size + "}}");

    EXPECT_EQ(wait_for_marker(), "--passive\n") << c.name;
    std::vector<RequestRecord> asked = site.records();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].path, kInstallerPath);
    EXPECT_FALSE(asked[1].headers.contains("user-agent"));
    EXPECT_EQ(asked[1].headers["accept"], "application/octet-stream");
  }
}

TEST_F(LauncherCmd, InstallRefusesAProgressThatIsNoChannelAndAnswersNoUpdateBeforeACheck) {
  RunResult r = launcher_cmd({"self_update_install", R"({"progress":5})", "--", "self_update_install",
                              R"({"progress":{"$channel":true}})"});
  EXPECT_EQ(
      r.out,
      R"({"error":"invalid args `progress` for command `self_update_install`: invalid type: integer `5`, )"
      R"(expected a channel"})"
      "\n"
      R"({"error":"no-update"})"
      "\n");
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(LauncherCmd, InstallWithABadSignatureAnswersTheErrorAndRunsNothing) {
  std::string sig = publish_installer(site, kInstallerPath, installer_script());
  write_file(site.root() / (kInstallerPath + 1), installer_script() + "\n# changed\n");
  publish_feed(site, {"0.2.0", "notes", origin_of(site) + kInstallerPath, sig});
  RunResult r =
      launcher_cmd({"self_update_check", "--", "self_update_install", R"({"progress":{"$channel":true}})"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(lines(r.out).back(),
            R"({"error":"signature verification failed: the signature does not match the file"})");
  EXPECT_EQ(r.err,
            "[лаунчер] установщик " + origin_of(site) + kInstallerPath +
                " не скачался: signature verification failed: the signature does not match the file\n");
  // An installer the driver had started would be a process by the time the driver ended (the start
  // returns once the program runs): still running now, or ended after writing its marker, which is
  // its first step. So the absence of both, in this order, says no installer ran.
  EXPECT_FALSE(runs_from(dir / "tmp"));
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
