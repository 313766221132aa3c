#pragma once
// Feed signing for engine tests: an Ed25519 key pair made at test time (never committed) and the
// base64 texts a feed serves. Header-only so that only programs that link libsodium include it.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test_signing {

inline std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct KeyPair {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

  KeyPair() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    crypto_sign_keypair(pk.data(), sk.data());
  }
  std::string public_text() const { return base64(pk); }
  std::array<std::uint8_t, crypto_sign_BYTES> sign_raw(std::string_view message) const {
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, bytes_of(message).data(), message.size(), sk.data());
    return sig;
  }
  // The text of "manifest.json.sig" for `message`: 88 characters ending in "==".
  std::string sign(std::string_view message) const { return base64(sign_raw(message)); }
};

}  // namespace test_signing
