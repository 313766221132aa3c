#pragma once
// The engine's digest text: BLAKE3-256 in plain hashing mode, 64 lower-case hexadecimal characters.
// Manifest hashes are compared with this text exactly, so every digest the engine makes goes through
// here.
//
// Thread rules: `blake3_hex` is pure and may run on any number of threads at once. A `Blake3Hasher`
// belongs to one thread at a time; it may be moved to another thread between calls.
#include <cstdint>
#include <span>
#include <string>

#include <blake3.h>

namespace engine {

// The digest of `bytes`, hashed in one call so that the SIMD paths see the whole range.
std::string blake3_hex(std::span<const std::uint8_t> bytes);

// Incremental BLAKE3 for a whole file that arrives piece by piece; gives the same text as
// `blake3_hex` of the concatenated pieces.
class Blake3Hasher {
 public:
  Blake3Hasher();
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed since construction or the last `reset`. Does not reset.
  std::string finish_hex() const;
  void reset();

 private:
  blake3_hasher state_;
};

// Lower-case hexadecimal text of a 32-byte digest.
std::string digest_hex(std::span<const std::uint8_t, BLAKE3_OUT_LEN> digest);

}  // namespace engine
