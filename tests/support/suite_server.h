#pragma once
// A test fixture with one test server for the whole suite (starting python is slow); each test
// starts with no faults and an empty request log.
#include <gtest/gtest.h>

#include "tests/support/feed_server.h"

namespace testing_support {

class SuiteServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_server = new FeedServer(); }
  static void TearDownTestSuite() {
    delete shared_server;
    shared_server = nullptr;
  }
  void SetUp() override {
    server.clear_faults();
    server.clear_log();
  }

  static inline FeedServer* shared_server = nullptr;
  FeedServer& server = *shared_server;
};

}  // namespace testing_support
