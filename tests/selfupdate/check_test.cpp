// self_update_check against real HTTPS servers.
#include <gtest/gtest.h>

#include "tests/selfupdate/fixture.h"

namespace {

using namespace testing_support;

// Adds two things to the self-update fixture: a 0.2.0 feed on each server, and a way to seed
// pending as if an earlier check had kept a release.
class Check : public SelfUpdateTest {
 protected:
  void SetUp() override {
    SelfUpdateTest::SetUp();
    // The notes differ per server, so an answer shows which one served the feed; 0.2.0 is newer
    // than the 0.1.26 set in the fixture's sources.
    publish_feed(site, {"0.2.0", "from the site", site.url("downloads/launcher/installer.run"), "sig"});
    publish_feed(mirror, {"0.2.0", "from the mirror", mirror.url("downloads/launcher/installer.run"), "sig"});
  }
  // Lets a test see whether a check keeps, replaces or clears a release found earlier.
  void keep_release(const std::string& version) {
    pending.release = core::Release{.version = version, .url = site.url("old.run"), .signature = "old"};
  }
  // The log a server shows after one feed fetch: a single GET of the feed path and nothing else.
  const std::vector<std::string> feed_only = {std::string("GET ") + kFeedPath};
};

TEST_F(Check, EveryRegionButMskAsksTheSiteAlone) {
  // Only lower-case msk selects the mirror; MSK, Msk, the empty region and unknown names all go to
  // the site alone, so region matching is case-sensitive.
  for (const char* region : {"direct", "MSK", "Msk", "", "elsewhere"}) {
    // Logs are cleared each round so requests() holds only this region's check.
    site.clear_log();
    mirror.clear_log();
    EXPECT_EQ(check(region), R"(ok:{"version":"0.2.0","notes":"from the site"})") << region;
    EXPECT_EQ(site.requests(), feed_only) << region;
    EXPECT_TRUE(mirror.requests().empty()) << region;
  }
}

TEST_F(Check, MskAsksTheMirrorFirst) {
  EXPECT_EQ(check("msk"), R"(ok:{"version":"0.2.0","notes":"from the mirror"})");
  EXPECT_EQ(mirror.requests(), feed_only);
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(Check, MskFallsBackToTheSiteWhenTheMirrorGivesNoValidFeed) {
  // A server error, a dropped connection, a body that is not JSON, and JSON with an invalid
  // version each count as no valid feed. In every case the site is asked exactly once after the
  // mirror.
  const Fault faults[] = {
      {.status = 503}, {.drop = true}, {.body = "not a feed"}, {.body = R"({"version":"soon"})"}};
  for (const Fault& f : faults) {
    mirror.set_fault(kFeedPath, f);
    site.clear_log();
    mirror.clear_log();
    EXPECT_EQ(check("msk"), R"(ok:{"version":"0.2.0","notes":"from the site"})");
    EXPECT_EQ(mirror.requests(), feed_only);
    EXPECT_EQ(site.requests(), feed_only);
  }
}

TEST_F(Check, ANewerReleaseIsKeptAndAnswered) {
  struct Case {
    std::string version;
    std::optional<std::string> notes;
    std::string answer;
  };
  // A pre-release, build metadata and empty notes are each newer than 0.1.26 and come back
  // verbatim; absent notes come back as JSON null.
  const Case cases[] = {
      {"0.1.27", "Исправления", R"({"version":"0.1.27","notes":"Исправления"})"},
      {"0.2.0-beta.1", std::nullopt, R"({"version":"0.2.0-beta.1","notes":null})"},
      {"1.0.0+build.3", "", R"({"version":"1.0.0+build.3","notes":""})"},
  };
  for (const Case& c : cases) {
    std::string url = origin_of(site) + "/downloads/launcher/installer.run?build=7";
    publish_feed(site, {c.version, c.notes, url, "the signature"});
    EXPECT_EQ(check("direct"), "ok:" + c.answer);
    ASSERT_TRUE(pending.release);
    EXPECT_EQ(pending.release->version, c.version);
    EXPECT_EQ(pending.release->notes, c.notes);
    // feed_json always writes the same pub_date; the hand-written feed below has none.
    EXPECT_EQ(pending.release->pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(pending.release->url, url);
    EXPECT_EQ(pending.release->signature, "the signature");
  }
  // A feed whose notes are null reads like one without notes.
  write_file(site.root() / (kFeedPath + 1),
             R"({"version":"0.3.0","notes":null,"platforms":{"linux-x86_64":{"url":")" + site.url("i") +
                 R"(","signature":"s"}}})");
  // Notes given as null read the same as absent notes, and a feed without pub_date leaves the kept
  // pub_date empty.
  EXPECT_EQ(check("direct"), R"(ok:{"version":"0.3.0","notes":null})");
  EXPECT_EQ(pending.release->pub_date, std::nullopt);
}

TEST_F(Check, TheSameOrAnOlderVersionAnswersNullAndForgetsTheKeptRelease) {
  // Under semantic versioning, build metadata is ignored and a pre-release sorts before its
  // release, so each of these is the same as 0.1.26 or older. A check that finds nothing newer
  // clears the release an earlier check kept.
  for (const char* version : {"0.1.26", "0.1.26+build.9", "0.1.26-rc.1", "0.1.25", "0.0.99"}) {
    keep_release("0.2.0");
    publish_feed(site, {version, "notes", site.url("i"), "s"});
    EXPECT_EQ(check("direct"), "ok:null") << version;
    EXPECT_FALSE(pending.release) << version;
  }
  // Not being newer, the release needs no entry for this platform.
  keep_release("0.2.0");
  // An empty platforms object is accepted here because the version is not newer, so no
  // linux-x86_64 entry is looked up.
  write_file(site.root() / (kFeedPath + 1), R"({"version":"0.1.0","platforms":{}})");
  EXPECT_EQ(check("direct"), "ok:null");
  EXPECT_FALSE(pending.release);
}

TEST_F(Check, AFailedCheckKeepsTheEarlierRelease) {
  const std::string feed_url = site.url("downloads/launcher/latest.json");
  struct Case {
    std::string body;
    std::string error;
  };
  // Each body fails at a different stage: parsing, a missing version, the version's form, a
  // missing platforms field, the platform lookup, the entry's URL, or its signature. The first
  // four errors carry the could-not-fetch prefix; the last three do not.
  const Case cases[] = {
      {"", "could not fetch a valid release feed: invalid release feed from " + feed_url +
               ": EOF while parsing a value at line 1 column 0"},
      {R"({"platforms":{}})", "could not fetch a valid release feed: invalid release feed from " + feed_url +
                                  ": missing field `version` at line 1 column 16"},
      {R"({"version":"0.2","platforms":{}})",
       "could not fetch a valid release feed: invalid release feed from " + feed_url +
           ": invalid semantic version `0.2`: expected MAJOR.MINOR.PATCH"},
      {R"({"version":"0.2.0"})", "could not fetch a valid release feed: invalid release feed from " +
                                     feed_url + ": missing field `platforms` at line 1 column 19"},
      {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x.example/a","signature":"s"}}})",
       "the release feed at " + feed_url + " has no entry for the platform `linux-x86_64`"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"not a url","signature":"s"}}})",
       "invalid release feed from " + feed_url + ": invalid URL `not a url`: Bad scheme"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x.example/a"}}})",
       "invalid release feed from " + feed_url + ": missing field `signature` at line 1 column 76"},
  };
  for (const Case& c : cases) {
    // Re-seeded each round, so every case starts with 0.5.0 kept and the failing check must leave
    // it alone.
    keep_release("0.5.0");
    write_file(site.root() / (kFeedPath + 1), c.body);
    EXPECT_EQ(check("direct"), "error:" + c.error) << c.body;
    ASSERT_TRUE(pending.release);
    EXPECT_EQ(pending.release->version, "0.5.0");
  }

  // And a server error, after a check that found a release: the release stays installable.
  publish_feed(site, {"0.2.0", std::nullopt, site.url("downloads/launcher/missing.run"), "s"});
  // This check replaces the kept 0.5.0 with a 0.2.0 whose installer file does not exist on the
  // site.
  ASSERT_EQ(check("direct"), R"(ok:{"version":"0.2.0","notes":null})");
  site.set_fault(kFeedPath, {.status = 500});
  EXPECT_EQ(check("direct"),
            "error:could not fetch a valid release feed: HTTP status server error (500 Internal "
            "Server Error) for url (" +
                feed_url + ")");
  ASSERT_TRUE(pending.release);
  EXPECT_EQ(pending.release->version, "0.2.0");
  site.clear_log();
  testing::internal::CaptureStderr();
  // Install still uses the 0.2.0 kept before the 500, asks for missing.run once and gets 404;
  // standard error is captured only to keep the test output quiet.
  EXPECT_EQ(install("direct"), "error:Download request failed with status: 404 Not Found");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(site.count("GET /downloads/launcher/missing.run"), 1u);
}

// Under msk both endpoints are tried once, and the answer carries the site's error, the last one
// tried.
TEST_F(Check, BothEndpointsFailingGivesTheSitesError) {
  mirror.set_fault(kFeedPath, {.status = 404});
  site.set_fault(kFeedPath, {.status = 502});
  EXPECT_EQ(check("msk"),
            "error:could not fetch a valid release feed: HTTP status server error (502 Bad Gateway) "
            "for url (" +
                site.url("downloads/launcher/latest.json") + ")");
  EXPECT_EQ(mirror.requests(), feed_only);
  EXPECT_EQ(site.requests(), feed_only);
}

TEST_F(Check, APoisonedLockIsReportedAndChangesNothing) {
  keep_release("0.5.0");
  // The shared pending now reports a lock left by a failed task; both commands fail with that
  // message, keep the release and send no progress.
  pending.poisoned = true;
  EXPECT_EQ(check("direct"), "error:poisoned lock: another task failed inside");
  ASSERT_TRUE(pending.release);
  EXPECT_EQ(pending.release->version, "0.5.0");
  EXPECT_EQ(install("direct"), "error:poisoned lock: another task failed inside");
  EXPECT_TRUE(recorder->messages().empty());
}

// An updater is refused on an http endpoint, on an origin that does not parse as a URL, and on a
// public key that does not read; the empty site log at the end shows each check fails before any
// request.
TEST_F(Check, OnlyHttpsEndpointsAndAReadableKeyBuildAnUpdater) {
  auto plain = core::build_updater(sources.updater, {"http://127.0.0.1:1/downloads/launcher/latest.json"});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(),
            "the updater endpoint `http://127.0.0.1:1/downloads/launcher/latest.json` does not use the "
            "`https` scheme");

  core::SelfUpdateSources s = sources;
  // An http origin parses as a URL but fails the scheme check, while "not an origin" already fails
  // the parse.
  s.site_origin = "http://127.0.0.1:" + std::to_string(site.port());
  EXPECT_EQ(text_of(core::self_update_check(pending, "direct", s)),
            "error:the updater endpoint `" + s.site_origin + kFeedPath + "` does not use the `https` scheme");
  s.site_origin = "not an origin";
  EXPECT_EQ(text_of(core::self_update_check(pending, "direct", s)),
            std::string("error:invalid URL `not an origin") + kFeedPath + "`: Bad scheme");
  s = sources;
  s.updater.pubkey = "AAAA";
  EXPECT_EQ(text_of(core::self_update_check(pending, "direct", s)),
            "error:the updater's public key does not read: invalid minisign public key: expected a comment "
            "line and "
            "a key line");
  EXPECT_TRUE(site.requests().empty());
}

}  // namespace
