#pragma once
// Test content that is the same on every run, so a failing case can be rerun.
#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

// `n` incompressible bytes from splitmix64 started at `state`; each state gives its own stream.
std::string pseudo_random_bytes(std::size_t n, std::uint64_t state);

}  // namespace testing_support
