/*
 * Fills the buffer eight bytes per splitmix64 step, copied in host byte order; the last step is
 * cut short, so n = 10 takes two steps and uses 2 bytes of the second.
 */
#include "tests/support/random_bytes.h"

#include <algorithm>
#include <cstring>

namespace testing_support {

std::string pseudo_random_bytes(std::size_t n, std::uint64_t state) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, n - i));
  }
  return out;
}

}  // namespace testing_support
