#pragma once
// BLAKE3's tree mode, so that one file's hash can be spread over several threads and still give
// the same digest as hashing it in one pass: the file is cut into segments of SEGMENT bytes, each
// a whole subtree of the hash tree when more of the file follows it, whose chaining values any
// thread may compute; `Blake3Tree` folds them in file order and hashes the last segment itself.
//
// Thread rules: `blake3_segment_cv` is pure and may run on any number of threads at once. A
// `Blake3Tree` belongs to one thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <blake3.h>

namespace engine {

// 1 MiB: 1024 chunks of 1 KiB, a power of two as a subtree must be.
inline constexpr std::size_t BLAKE3_SEGMENT = 1u << 20;

using Blake3Cv = std::array<std::uint8_t, BLAKE3_OUT_LEN>;

// The chaining value of the subtree over the `index`-th segment of a file, given its BLAKE3_SEGMENT
// bytes. Only for a segment that more bytes of the file follow: the last one is never a subtree.
Blake3Cv blake3_segment_cv(std::span<const std::uint8_t, BLAKE3_SEGMENT> bytes, std::uint64_t index);

class Blake3Tree {
 public:
  Blake3Tree() { reset(); }
  void reset();
  // The next segment's chaining value, in file order.
  void push(const Blake3Cv& cv);
  std::uint64_t segments() const { return segments_; }
  // The digest text of the file whose segments were pushed, followed by `last` (1 to BLAKE3_SEGMENT
  // bytes, or nothing for an empty file when no segment was pushed).
  std::string finish_hex(std::span<const std::uint8_t> last) const;

 private:
  blake3_hasher state_;  // its key and its stack of chaining values, which `push` keeps merged
  std::uint64_t segments_ = 0;
};

// The name of the SIMD code BLAKE3 picked on this machine, for benchmark figures: "AVX-512",
// "AVX2", "SSE4.1", "SSE2" or "portable", by the number of lanes it hashes at once.
const char* blake3_simd_level();

}  // namespace engine
