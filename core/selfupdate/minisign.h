#pragma once
// Verification of minisign signatures (https://jedisct1.github.io/minisign/) with libsodium: the
// public-key file, the signature file in its legacy ("Ed", Ed25519 over the file) and prehashed
// ("ED", Ed25519 over the file's BLAKE2b-512) forms, and the trusted comment's global signature.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace core::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: the little-endian 64-bit number in 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

// Reads a public-key file: an "untrusted comment: " line, then the base64 key line ("Ed", key id,
// Ed25519 key). Line ends may be LF or CRLF; nothing but a line end may follow the key line.
base::Result<PublicKey> parse_public_key(std::string_view file_text);
// Reads the standard base64 of a public-key file, the form the launcher's configuration holds.
base::Result<PublicKey> decode_public_key(std::string_view base64_of_file);

// Reads a signature file: "untrusted comment: " line, signature line, "trusted comment: " line,
// global signature line.
base::Result<Signature> parse_signature(std::string_view file_text);
// Reads a signature given either as the file's text or as the standard base64 of that text.
base::Result<Signature> decode_signature(std::string_view text_or_base64);

// Checks `sig` over `message` with `key`: the key ids must match, the signature must hold over the
// message (or its BLAKE2b-512 for the prehashed form), and the global signature over the signature
// and the trusted comment. Reads `message` once; allocates nothing in proportion to it.
base::Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message);

}  // namespace core::minisign
