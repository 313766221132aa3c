/*
 * Turns BLAKE3 digests into lower-case hexadecimal text, either from one call over a whole byte
 * range or incrementally through a hasher that keeps the library's state between updates.
 */
#include "engine/blake3_hex.h"

namespace engine {

std::string digest_hex(std::span<const std::uint8_t, BLAKE3_OUT_LEN> digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(2 * BLAKE3_OUT_LEN, '\0');
  for (std::size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    // High nibble first: the byte 0xa7 gives "a" then "7".
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0x0f];
  }
  return out;
}

std::string blake3_hex(std::span<const std::uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, digest, BLAKE3_OUT_LEN);
  return digest_hex(digest);
}

Blake3Hasher::Blake3Hasher() {
  blake3_hasher_init(&state_);
}

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
}

std::string Blake3Hasher::finish_hex() const {
  std::uint8_t digest[BLAKE3_OUT_LEN];
  // Finalizing only reads the state, so more updates may follow and this may be called again.
  blake3_hasher_finalize(&state_, digest, BLAKE3_OUT_LEN);
  return digest_hex(digest);
}

void Blake3Hasher::reset() {
  blake3_hasher_reset(&state_);
}

}  // namespace engine
