#pragma once
// Feeds for the tests, built by the project's own feed builder (build/bin/make-feed).
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace testing_support {

// The manifest signing seed made at configure time in <build>/test-keys; launcher-cmd-test has its
// public half built in.
fs::path test_manifest_seed();

struct FeedBuild {
  fs::path seed;  // make-feed --key
  std::string version;
  std::string built;
  std::string exe;
  fs::path src;
  fs::path feed_dir;
};

// Runs make-feed on `b`; the caller checks the exit code.
RunResult make_feed(const FeedBuild& b);

}  // namespace testing_support
