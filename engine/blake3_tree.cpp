#include "engine/blake3_tree.h"

#include <bit>
#include <cstring>

#include "engine/blake3_hex.h"

// The library's own many-input compression, which its hasher uses for whole subtrees; it picks the
// widest SIMD code of the machine. Not in its public header; its declaration in the library's
// implementation header (blake3_impl.h), which is C only.
extern "C" {
void blake3_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out);
std::size_t blake3_simd_degree(void);
}

namespace engine {

namespace {

// The tree's node flags.
constexpr std::uint8_t CHUNK_START = 1, CHUNK_END = 2, PARENT = 4;
constexpr std::size_t CHUNKS = BLAKE3_SEGMENT / BLAKE3_CHUNK_LEN;
static_assert(std::has_single_bit(CHUNKS));

const std::uint32_t* plain_key() {
  static const blake3_hasher fresh = [] {
    blake3_hasher h;
    blake3_hasher_init(&h);
    return h;
  }();
  return fresh.key;
}

// The parent node of two chaining values that lie one after the other at `pair`, written to `out`.
void parent_cv(const std::uint8_t* pair, std::uint8_t* out) {
  blake3_hash_many(&pair, 1, 1, plain_key(), 0, false, PARENT, 0, 0, out);
}

}  // namespace

Blake3Cv blake3_segment_cv(std::span<const std::uint8_t, BLAKE3_SEGMENT> bytes, std::uint64_t index) {
  // Every chunk at once, then each level of parents at once, as the library does for a subtree.
  const std::uint8_t* inputs[CHUNKS];
  std::uint8_t level_a[CHUNKS * BLAKE3_OUT_LEN];
  std::uint8_t level_b[CHUNKS / 2 * BLAKE3_OUT_LEN];
  for (std::size_t i = 0; i < CHUNKS; ++i) inputs[i] = bytes.data() + i * BLAKE3_CHUNK_LEN;
  blake3_hash_many(inputs, CHUNKS, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, plain_key(), index * CHUNKS, true, 0,
                   CHUNK_START, CHUNK_END, level_a);
  std::uint8_t* from = level_a;
  std::uint8_t* to = level_b;
  for (std::size_t n = CHUNKS; n > 1; n /= 2) {
    for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = from + i * 2 * BLAKE3_OUT_LEN;
    blake3_hash_many(inputs, n / 2, 1, plain_key(), 0, false, PARENT, 0, 0, to);
    std::swap(from, to);
  }
  Blake3Cv cv;
  std::memcpy(cv.data(), from, cv.size());
  return cv;
}

void Blake3Tree::reset() {
  blake3_hasher_init(&state_);
  segments_ = 0;
}

void Blake3Tree::push(const Blake3Cv& cv) {
  // The library's stack rule: one entry per 1-bit of the number of chunks so far, merged before
  // the next entry goes on, so that the last one is never merged before the end is known.
  const std::uint64_t chunks_before = segments_ * CHUNKS;
  while (state_.cv_stack_len > std::popcount(chunks_before)) {
    std::uint8_t* pair = &state_.cv_stack[(state_.cv_stack_len - 2) * BLAKE3_OUT_LEN];
    parent_cv(pair, pair);
    --state_.cv_stack_len;
  }
  std::memcpy(&state_.cv_stack[state_.cv_stack_len * BLAKE3_OUT_LEN], cv.data(), cv.size());
  ++state_.cv_stack_len;
  ++segments_;
}

std::string Blake3Tree::finish_hex(std::span<const std::uint8_t> last) const {
  // The hasher as it stands after the pushed segments: their chaining values on its stack and its
  // chunk counter at the next segment. Its own update and finish then do the rest exactly as a
  // hasher fed the whole file would.
  blake3_hasher h = state_;
  h.chunk.chunk_counter = segments_ * CHUNKS;
  blake3_hasher_update(&h, last.data(), last.size());
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  return digest_hex(std::span<const std::uint8_t, BLAKE3_OUT_LEN>(out));
}

const char* blake3_simd_level() {
  switch (blake3_simd_degree()) {
    case 16: return "AVX-512";
    case 8: return "AVX2";
    case 4: return __builtin_cpu_supports("sse4.1") ? "SSE4.1" : "SSE2";
    default: return "portable";
  }
}

}  // namespace engine
