// Where a game feed's redirects may lead: never from https back to a plain address, for the
// manifest, its signature and every chunk alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/engine/install_fixture.h"
#include "tests/support/feed_server.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using content_fixture::random_bytes;
using install_fixture::Install;

class FeedRedirects : public Install {
 protected:
  ts::FeedServer secure{{.tls = true}};
  // Anyone on the way: whatever reaches it travelled in clear.
  ts::FeedServer plain;

  void SetUp() override {
    ts::FeedServer::trust_test_ca();
    ts::write_file(src / "game.bin", random_bytes(3 << 20, 1));
    ts::write_file(src / "data/a.pak", random_bytes(1 << 20, 2));
    publish("1.0");
    for (ts::FeedServer* s : {&secure, &plain})
      fs::copy(server.root() / "feed", s->root() / "feed", fs::copy_options::recursive);
  }

  static ts::Fault redirect_to(const std::string& location) {
    return {.status = 302, .headers = {{"Location", location}}};
  }
};

TEST_F(FeedRedirects, AnHttpsFeedIsNeverSentOnInClear) {
  url = secure.url("feed/");
  struct Case {
    const char* object;
    std::string path;  // on the feed's server
  };
  const Case cases[] = {
      {"manifest", "/feed/manifest.json"},
      {"signature", "/feed/manifest.json.sig"},
      {"every chunk", "/feed/chunks/*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    secure.clear_faults();
    secure.set_fault(c.path, redirect_to(plain.url(c.path.substr(1, c.path.find('*') - 1))));
    auto r = install();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(r.error().text().find("error following redirect for url (https://"), std::string::npos)
          << r.error().text();
    }
  }
  // The same feed without the redirects installs, over https alone.
  secure.clear_faults();
  auto r = install();
  ASSERT_TRUE(r) << r.error().text();
  expect_tree_equals_source();
  EXPECT_EQ(plain.requests(), std::vector<std::string>{}) << "something went out in clear";
}

// A feed the player names explicitly may be a plain address (a local mirror): it may be sent on,
// to https or to another plain address, but once a request has reached https it never goes back.
TEST_F(FeedRedirects, AnExplicitPlainFeedMayBeSentOnButNeverBackFromHttps) {
  ts::FeedServer other;  // a second plain address
  fs::copy(server.root() / "feed", other.root() / "feed", fs::copy_options::recursive);
  url = plain.url("feed/");

  plain.set_fault("/feed/manifest.json", redirect_to(secure.url("feed/manifest.json")));
  secure.set_fault("/feed/manifest.json", redirect_to(other.url("feed/manifest.json")));
  auto back = install();
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().text().find("error following redirect for url (https://"), std::string::npos)
      << back.error().text();
  EXPECT_EQ(secure.count("GET /feed/manifest.json"), 1u);
  EXPECT_EQ(other.requests(), std::vector<std::string>{});

  secure.clear_faults();
  auto up = install();
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(secure.count("GET /feed/manifest.json"), 2u);

  plain.set_fault("/feed/manifest.json", redirect_to(other.url("feed/manifest.json")));
  auto across = install();
  ASSERT_TRUE(across) << across.error().text();
  EXPECT_EQ(other.count("GET /feed/manifest.json"), 1u);
  expect_tree_equals_source();
}

}  // namespace
