#include "engine/blake3_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/content_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace content_fixture;
using testing_support::TempDir;

constexpr std::size_t SEG = engine::BLAKE3_SEGMENT;

// The digest of `bytes` by segments: each but the last through its chaining value, folded in order.
std::string by_segments(const std::string& bytes) {
  engine::Blake3Tree tree;
  const std::size_t segments = bytes.empty() ? 0 : (bytes.size() - 1) / SEG;
  for (std::size_t s = 0; s < segments; ++s)
    tree.push(engine::blake3_segment_cv(
        std::span<const std::uint8_t, SEG>(bytes_of(bytes).subspan(s * SEG, SEG).data(), SEG), s));
  EXPECT_EQ(tree.segments(), segments);
  return tree.finish_hex(bytes_of(bytes).subspan(segments * SEG));
}

TEST(Blake3Tree, SegmentsGiveB3sumsDigestAtEverySizeEdge) {
  // Sizes around a chunk, a segment and its multiples, and segment counts on both sides of a power
  // of two, where the tree's stack merges differently: b3sum, the independent peer, must agree.
  TempDir tmp;
  const std::vector<std::size_t> sizes = {0,       1,           1024,        1025,           SEG - 1,
                                          SEG,     SEG + 1,     2 * SEG,     2 * SEG + 1,    3 * SEG + 5,
                                          4 * SEG, 4 * SEG + 1, 5 * SEG - 1, 7 * SEG + 1024, 9 * SEG + 1023};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::string bytes = random_bytes(sizes[i], 40 + i);
    const auto file = tmp / ("f" + std::to_string(i));
    testing_support::write_file(file, bytes);
    const auto b3 = testing_support::run({"b3sum", "--no-names", file.string()});
    ASSERT_EQ(b3.exit_code, 0) << b3.err;
    EXPECT_EQ(by_segments(bytes), b3.out.substr(0, 64));
  }
}

}  // namespace
