#include "tests/support/make_feed.h"

namespace testing_support {

fs::path test_manifest_seed() {
  // CMake puts programs in <build>/bin and the test keys in <build>/test-keys.
  return bin("make-feed").parent_path().parent_path() / "test-keys/manifest.seed";
}

RunResult make_feed(const FeedBuild& b) {
  return run({bin("make-feed").string(), "--key", b.seed.string(), "--version", b.version, "--built", b.built,
              "--exe", b.exe, b.src.string(), b.feed_dir.string()});
}

}  // namespace testing_support
