// self_update_install against real HTTPS servers, up to the point where the installer would start.
// A start ends the process, so the successful install is tested through the command driver
// (launcher_cmd_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <thread>

#include "tests/selfupdate/fixture.h"

namespace {

using namespace testing_support;

// Starts with a slash; adding 1 to the pointer drops it, giving the file's place under a server
// root.
constexpr const char* kInstallerPath = "/downloads/launcher/installer.run";

// Tests here first run a real check so that pending holds a release, then capture the standard
// error lines the install writes for each failed source.
class Install : public SelfUpdateTest {
 protected:
  // A release whose installer lies on the site, as a check of `region` finds it.
  void find_release(const std::string& signature, std::string_view region = "direct",
                    const std::string& query = "") {
    // Both feeds name the installer on the site, so any mirror copy under msk comes from
    // installer_urls rewriting the site's origin, not from the feed.
    publish_feed(site, {"0.2.0", "notes", origin_of(site) + kInstallerPath + query, signature});
    publish_feed(mirror, {"0.2.0", "notes", origin_of(site) + kInstallerPath + query, signature});
    // The check keeps the release in pending; clearing the logs afterwards leaves only the
    // install's own requests.
    ASSERT_EQ(check(region), R"(ok:{"version":"0.2.0","notes":"notes"})");
    site.clear_log();
    mirror.clear_log();
  }

  // Runs the install and gives the answer; standard error goes to `err_lines`.
  std::string install_capturing(std::string_view region) {
    // Each failed source writes one line to standard error; splitting the text into lines lets
    // tests count and compare them.
    testing::internal::CaptureStderr();
    std::string answer = install(region);
    err_lines = lines(testing::internal::GetCapturedStderr());
    return answer;
  }

  // The standard error line for one failed source, built from the URL as the feed gave it and the
  // error text.
  std::string failed_line(const std::string& url, const std::string& error) {
    return "[лаунчер] установщик " + url + " не скачался: " + error;
  }

  std::vector<std::string> err_lines;
};

// Install answers no-update both with nothing ever kept and after a check that found only the
// installed 0.1.26. Neither case sends a request, a progress message or an error line.
TEST_F(Install, WithoutAKeptReleaseAnswersNoUpdateAndAsksNothing) {
  EXPECT_EQ(install_capturing("msk"), "error:no-update");
  publish_feed(site, {"0.1.26", std::nullopt, site.url("i"), "s"});
  ASSERT_EQ(check("direct"), "ok:null");
  site.clear_log();
  EXPECT_EQ(install_capturing("msk"), "error:no-update");
  EXPECT_TRUE(site.requests().empty());
  EXPECT_TRUE(mirror.requests().empty());
  EXPECT_TRUE(recorder->messages().empty());
  EXPECT_TRUE(err_lines.empty());
}

TEST_F(Install, InstallerSourcesByRegion) {
  // installer_urls only builds addresses, so these origins are never contacted.
  core::SelfUpdateSources s{.site_origin = "https://tarvessin.example",
                            .mirror_origin = "https://mirror.tarvessin.example"};
  struct Case {
    std::string region, url;
    std::vector<std::string> urls;
  };
  // Under lower-case msk, a URL on exactly the site's origin gets a mirror copy placed first, with
  // the same path, query and fragment. A different port, a longer host, another host, another
  // casing of the region, or direct leaves only the URL itself.
  const Case cases[] = {
      {"msk",
       "https://tarvessin.example/d/setup.run?v=2#top",
       {"https://mirror.tarvessin.example/d/setup.run?v=2#top",
        "https://tarvessin.example/d/setup.run?v=2#top"}},
      {"msk",
       "https://tarvessin.example/",
       {"https://mirror.tarvessin.example/", "https://tarvessin.example/"}},
      {"msk", "https://tarvessin.example:8443/d/setup.run", {"https://tarvessin.example:8443/d/setup.run"}},
      {"msk", "https://tarvessin.example.org/d/setup.run", {"https://tarvessin.example.org/d/setup.run"}},
      {"msk", "https://cdn.example/d/setup.run", {"https://cdn.example/d/setup.run"}},
      {"MSK", "https://tarvessin.example/d/setup.run", {"https://tarvessin.example/d/setup.run"}},
      {"direct", "https://tarvessin.example/d/setup.run", {"https://tarvessin.example/d/setup.run"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(core::installer_urls(c.url, c.region, s), c.urls) << c.region << " " << c.url;
  // A mirror text that does not parse gives no mirror copy.
  s.mirror_origin = "https://mirror tarvessin.example";
  EXPECT_EQ(core::installer_urls("https://tarvessin.example/d", "msk", s),
            std::vector<std::string>{"https://tarvessin.example/d"});
}

TEST_F(Install, MskTriesTheMirrorFirstWithTheSamePathAndQueryThenTheSite) {
  // The signature covers the clean script; the site then serves the same bytes with "tampered"
  // appended, 8 bytes more.
  std::string sig = publish_installer(site, kInstallerPath, installer_script());
  // The site serves a changed installer, so its attempt fails at the signature and runs nothing.
  write_file(site.root() / (kInstallerPath + 1), installer_script() + "tampered");
  // The URL carries a query and a fragment; the request logs below show the query reaching both
  // servers and the fragment never sent.
  find_release(sig, "msk", "?build=7#notes");

  // The mirror has no installer and answers 404; the site's changed file downloads in full and
  // fails verification, and the answer is the site's error, the last one tried.
  EXPECT_EQ(install_capturing("msk"),
            "error:signature verification failed: the signature does not match the file");
  EXPECT_EQ(mirror.requests(), std::vector<std::string>{std::string("GET ") + kInstallerPath + "?build=7"});
  EXPECT_EQ(site.requests(), std::vector<std::string>{std::string("GET ") + kInstallerPath + "?build=7"});
  EXPECT_EQ(err_lines,
            (std::vector<std::string>{
                failed_line(origin_of(mirror) + kInstallerPath + "?build=7#notes",
                            "Download request failed with status: 404 Not Found"),
                failed_line(origin_of(site) + kInstallerPath + "?build=7#notes",
                            "signature verification failed: the signature does not match the file"),
            }));
  std::vector<std::string> msgs = recorder->messages();
  ASSERT_GE(msgs.size(), 2u);
  // The first report has got 0 and an unknown size.
  EXPECT_EQ(msgs[0], R"({"got":0,"size":null})");
  // Script length plus 8 for the "tampered" suffix: the reports count the bytes actually served.
  const std::size_t size = installer_script().size() + 8;
  EXPECT_EQ(msgs.back(), R"({"got":)" + std::to_string(size) + R"(,"size":)" + std::to_string(size) + "}");
  // No marker means the installer never ran, and the empty folder shows the downloaded file was
  // removed.
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(temp_leftovers().empty());
  // The release is still kept.
  ASSERT_TRUE(pending.release);
  // The failed install leaves the kept release, fragment included, for a later try.
  EXPECT_EQ(pending.release->url, origin_of(site) + kInstallerPath + "?build=7#notes");
}

// Direct and Msk both skip the mirror; the site's 404 gives one line and no progress message.
TEST_F(Install, OneFailingSourceWritesOneLineAndNoRestartMessage) {
  find_release("sig", "msk");
  for (const char* region : {"direct", "Msk"}) {
    EXPECT_EQ(install_capturing(region), "error:Download request failed with status: 404 Not Found");
    EXPECT_EQ(err_lines,
              std::vector<std::string>{failed_line(origin_of(site) + kInstallerPath,
                                                   "Download request failed with status: 404 Not Found")});
  }
  EXPECT_TRUE(mirror.requests().empty());
  EXPECT_TRUE(recorder->messages().empty());
}

// The mirror's 503 and a dropped site connection give two lines in the order tried; the answer is
// the site's transport error.
TEST_F(Install, BothSourcesFailingGiveTwoLinesAndTheSitesError) {
  find_release("sig", "msk");
  mirror.set_fault(kInstallerPath, {.status = 503});
  site.set_fault(kInstallerPath, {.drop = true});
  std::string answer = install_capturing("msk");
  const std::string site_url = origin_of(site) + kInstallerPath;
  ASSERT_TRUE(answer.starts_with("error:error sending request for url (" + site_url + ")")) << answer;
  ASSERT_EQ(err_lines.size(), 2u);
  EXPECT_EQ(err_lines[0], failed_line(origin_of(mirror) + kInstallerPath,
                                      "Download request failed with status: 503 Service Unavailable"));
  // substr(6) drops "error:", so the site's line carries exactly the answer's error text.
  EXPECT_EQ(err_lines[1], failed_line(site_url, answer.substr(6)));
  // With both sources failing, the zero report is the only progress message.
  EXPECT_EQ(recorder->messages(), std::vector<std::string>{R"({"got":0,"size":null})"});
}

// The served file differs from the signed one only in its last byte, so the whole body downloads
// before verification fails.
TEST_F(Install, ReportsEveryBlockAndStartsAgainFromZero) {
  std::string script = installer_script();
  std::string sig = publish_installer(site, kInstallerPath, script);
  write_file(site.root() / (kInstallerPath + 1), script.substr(0, script.size() - 1) + "!");
  find_release(sig);
  // 20000 bytes every 10 ms splits the script of just over 200 kB into at least ten reports.
  site.set_fault(kInstallerPath, {.trickle_bytes = 20000, .trickle_interval_s = 0.01});
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A fresh recorder each attempt shows that a second install reports from the start again
    // rather than resuming.
    recorder = std::make_shared<RecordingChannel>();
    channel = recorder;
    EXPECT_EQ(install_capturing("direct"),
              "error:signature verification failed: the signature does not match the file");
    std::vector<std::string> msgs = recorder->messages();
    ASSERT_GE(msgs.size(), 10u);  // 200 kB in pieces of 20 kB
    std::uint64_t last = 0;
    for (const std::string& m : msgs) {
      auto v = json::parse(m);
      ASSERT_TRUE(v) << m;
      auto got = json::read_u64(*v->find("got"));
      auto size = json::read_u64(*v->find("size"));
      ASSERT_TRUE(got && size) << m;
      // Counts must rise strictly, each size must be the announced full length, and the last count
      // must equal the whole file.
      EXPECT_GT(*got, last);
      EXPECT_EQ(*size, script.size());
      last = *got;
    }
    EXPECT_EQ(last, script.size());
  }
}

TEST_F(Install, WithoutContentLengthTheSizeIsNull) {
  std::string script = installer_script();
  std::string sig = publish_installer(site, kInstallerPath, script);
  find_release(sig);
  // A chunked response: curl takes its length from the chunks, so no size is announced.
  std::string chunked;
  for (std::size_t at = 0; at < script.size(); at += 50000) {
    std::string piece = script.substr(at, 50000);
    chunked += std::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  chunked += "0\r\n\r\n";
  site.set_fault(kInstallerPath, {.body = chunked + "", .headers = {{"Transfer-Encoding", "chunked"}}});
  // With the cap one byte below the file size, the download stops once the count passes it, before
  // a whole file exists.
  sources.updater.max_installer_bytes = script.size() - 1;  // stop before anything could start
  EXPECT_EQ(install_capturing("direct"),
            "error:the installer is larger than " + std::to_string(script.size() - 1) + " bytes");
  std::vector<std::string> msgs = recorder->messages();
  ASSERT_FALSE(msgs.empty());
  // No length was announced, so every report ends with a null size.
  for (const std::string& m : msgs) EXPECT_TRUE(m.ends_with(R"(,"size":null})")) << m;
  EXPECT_TRUE(temp_leftovers().empty());
}

// The server announces a Content-Length above 1000, so the install stops before any progress
// message or temporary file.
TEST_F(Install, AnAnnouncedSizeAboveTheCapFailsBeforeAnyBlock) {
  std::string sig = publish_installer(site, kInstallerPath, installer_script());
  find_release(sig);
  sources.updater.max_installer_bytes = 1000;
  EXPECT_EQ(install_capturing("direct"), "error:the installer is larger than 1000 bytes");
  EXPECT_TRUE(recorder->messages().empty());
  EXPECT_TRUE(temp_leftovers().empty());
}

// Each attempt gets its 404 only after half a second at the server. Two installs started together
// taking at least a second shows the second waits for the first.
TEST_F(Install, ASecondInstallWaitsForTheFirst) {
  find_release("sig");
  site.set_fault(kInstallerPath, {.status = 404, .delay_s = 0.5});
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  std::string second;
  std::thread other(
      [&] { second = text_of(core::self_update_install(pending, channel, "direct", sources)); });
  std::string first = install("direct");
  other.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, "error:Download request failed with status: 404 Not Found");
  EXPECT_EQ(second, first);
  // Both installs reach the server, so the second does not reuse the first's result.
  EXPECT_EQ(site.count(std::string("GET ") + kInstallerPath), 2u);
  // Each attempt waits half a second at the server; side by side they would take half a second.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
}

// Tampered content, a cut transfer and bad signatures are all covered; in no case does the
// installer run or a file stay, and each case writes exactly one error line.
TEST_F(Install, NeverRunsAnInstallerWhoseSignatureDoesNotHold) {
  const std::string script = installer_script();
  const fs::path other_dir = dir / "other";
  fs::create_directories(other_dir);
  // A second key in its own folder gives a well-formed signature by the wrong signer.
  MinisignKey other(other_dir);
  write_file(other_dir / "installer", script);
  const std::string good = publish_installer(site, kInstallerPath, script);

  struct Case {
    std::string name;
    std::string signature;
    std::optional<std::string> served;  // instead of the signed installer
    std::optional<Fault> fault;
    std::string error_start;
  };
  // cut = 5000 stops the body partway, so that case fails as a decode error before verification.
  // The empty signature's error is matched on its start alone.
  const Case cases[] = {
      {"changed byte", good, std::string(script).replace(10, 1, "X"), std::nullopt,
       "signature verification failed: the signature does not match the file"},
      {"truncated file", good, script.substr(0, script.size() / 2), std::nullopt,
       "signature verification failed: the signature does not match the file"},
      {"cut transfer", good, std::nullopt, Fault{.cut = 5000},
       "error decoding response body for url (" + origin_of(site) + kInstallerPath + ")"},
      {"another key", other.sign(other_dir / "installer"), std::nullopt, std::nullopt,
       "signature verification failed: the signature was made with another key"},
      {"not a signature", "garbage", std::nullopt, std::nullopt,
       "signature verification failed: invalid minisign signature: neither a signature file nor its base64"},
      {"empty signature", "", std::nullopt, std::nullopt,
       "signature verification failed: invalid minisign signature"},
  };
  for (const Case& c : cases) {
    write_file(site.root() / (kInstallerPath + 1), c.served ? *c.served : script);
    // Faults are cleared for cases without one, so the cut transfer does not carry into the next
    // case.
    if (c.fault)
      site.set_fault(kInstallerPath, *c.fault);
    else
      site.clear_faults();
    // A fresh check for each case puts that case's signature into the kept release.
    find_release(c.signature);
    std::string answer = install_capturing("direct");
    EXPECT_TRUE(answer.starts_with("error:" + c.error_start)) << c.name << ": " << answer;
    EXPECT_EQ(err_lines.size(), 1u) << c.name;
    EXPECT_FALSE(fs::exists(marker())) << c.name;
    EXPECT_TRUE(temp_leftovers().empty()) << c.name;
  }
}

}  // namespace

namespace {

using namespace testing_support;

// The release feed and the installer never travel in clear: not from an http address, not through
// a redirect from https to http. The plain server stands for anyone on the way.
TEST_F(Install, FeedAndInstallerComeOverHttpsOnlyRedirectsIncluded) {
  // A plain-http server on the path; its request log must stay empty in every case.
  FeedServer plain;
  // Taken before any request, so the comparison at the end counts only what the installs add.
  const std::vector<std::string> before = temp_leftovers();  // the plain server's own folder
  const std::string plain_installer = plain.url(kInstallerPath + 1);
  write_file(plain.root() / (kInstallerPath + 1), installer_script());
  publish_feed(plain, {"0.2.0", "notes", origin_of(site) + kInstallerPath, "unused"});

  // The site redirects the feed to the plain server; the check refuses the redirect and keeps no
  // release.
  site.set_fault(kFeedPath, {.status = 302, .headers = {{"Location", plain.url(kFeedPath + 1)}}});
  std::string checked = check("direct");
  EXPECT_TRUE(
      checked.starts_with("error:could not fetch a valid release feed: error following redirect for url ("))
      << checked;
  EXPECT_FALSE(pending.release);
  site.clear_faults();

  struct Case {
    std::string name;
    std::string url;             // the installer's address in the feed
    std::optional<Fault> fault;  // on the site's installer path
    std::string error_start;
  };
  const Case cases[] = {
      {"http address", plain_installer, std::nullopt,
       "the installer URL `" + plain_installer + "` does not use the `https` scheme"},
      {"redirect to http", origin_of(site) + kInstallerPath,
       Fault{.status = 302, .headers = {{"Location", plain_installer}}},
       "error following redirect for url ("},
  };
  for (const Case& c : cases) {
    // Signed by nobody: whatever arrives can never run, so a fault shows as a request, not an exit.
    publish_feed(site, {"0.2.0", "notes", c.url, "garbage"});
    ASSERT_EQ(check("direct"), R"(ok:{"version":"0.2.0","notes":"notes"})") << c.name;
    if (c.fault) site.set_fault(kInstallerPath, *c.fault);
    std::string answer = install_capturing("direct");
    EXPECT_TRUE(answer.starts_with("error:" + c.error_start)) << c.name << ": " << answer;
    EXPECT_EQ(err_lines.size(), 1u) << c.name;
    // Matching the baseline shows nothing downloaded was left behind.
    EXPECT_EQ(temp_leftovers(), before) << c.name;
    site.clear_faults();
  }
  // Neither the feed redirect nor either installer address made any request reach the plain
  // server.
  EXPECT_EQ(plain.requests(), std::vector<std::string>{}) << "something went out in clear";
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
