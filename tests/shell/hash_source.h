#pragma once
// The policy header's hash-source form of a script, from openssl as an independent peer.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace shell_test {

inline std::string sha256_source(const std::string& text) {
  testing_support::RunOptions opts;
  opts.stdin_data = text;
  auto digest =
      testing_support::run({"/bin/sh", "-c", "openssl dgst -sha256 -binary | openssl base64 -A"}, opts);
  EXPECT_EQ(digest.exit_code, 0);
  return "'sha256-" + digest.out + "'";
}

}  // namespace shell_test
