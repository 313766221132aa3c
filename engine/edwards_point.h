#pragma once
// Whether a public key's 32 bytes encode a point of the Ed25519 curve at all. The signature check
// refuses such a key too, but only as a signature that does not verify; asked first, a key that
// is no point is told apart as a key that cannot be read. Pure; any thread; variable time, which
// is fine for a public key.
#include <cstdint>

namespace engine {

// Whether RFC 8032's decoding finds an x for `key`, with y taken from the low 255 bits (counted
// modulo p when it is not below p) and x = 0 accepted with either sign bit.
bool decompresses_to_point(const std::uint8_t key[32]);

}  // namespace engine
