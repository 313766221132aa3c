#pragma once
// Sums of sizes that come from a manifest, the network or the disk: held at the largest value
// instead of wrapping round to a small one.
#include <cstdint>
#include <limits>

namespace base {

constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace base
