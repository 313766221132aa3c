#pragma once
// A signed feed at "feed/" on the suite's test server, with a key pair made for the test; each test
// starts from an empty feed.
#include <filesystem>
#include <string>

#include "tests/engine/test_signing.h"
#include "tests/support/suite_server.h"

class SignedFeedTest : public testing_support::SuiteServerTest {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(server.root() / "feed");
    SuiteServerTest::SetUp();
  }

  test_signing::KeyPair keys;
  std::string feed = server.url("feed/");
};
