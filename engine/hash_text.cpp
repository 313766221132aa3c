/*
 * Converts between a hash's text and its compact form: decode_lower_hex_digest turns 64 lower-case
 * hex digits into 32 bytes, and Hash keeps those bytes with a null text pointer, or else its own
 * heap copy of any other text, with the shared EMPTY for the empty text. Copying allocates a new
 * text, moving hands the pointer over and leaves the source as EMPTY, and only owned texts are
 * freed.
 */
#include "engine/hash_text.h"

#include <array>
#include <cstring>

namespace engine {

const std::string Hash::EMPTY;

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Each byte's value as a lower-case hex digit, or 0x10 for any other byte.
constexpr std::array<std::uint8_t, 256> HEX_VALUE = [] {
  // Valid digits map to 0..15, so only an invalid byte sets bit 0x10: 'a' gives 10, 'G' gives
  // 0x10.
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c)
    t[c] = c >= '0' && c <= '9'   ? static_cast<std::uint8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<std::uint8_t>(c - 'a' + 10)
                                  : 0x10;
  return t;
}();

}  // namespace

bool decode_lower_hex_digest(std::string_view text, std::uint8_t out[32]) {
  if (text.size() != 64) return false;
  // Every hash of a manifest comes through here: no branch per digit, one test at the end.
  unsigned bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint8_t hi = HEX_VALUE[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t lo = HEX_VALUE[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= hi | lo;
    // Masking lo keeps an invalid digit from spilling into the high nibble; the bytes written only
    // count when the final test passes.
    out[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 0xF));
  }
  return (bad & 0x10) == 0;
}

Hash::Hash(std::string_view text) {
  if (decode_lower_hex_digest(text, digest_.data())) {
    odd_ = nullptr;
    return;
  }
  // A failed decode may have written part of digest_, so it is cleared; an empty text keeps the
  // shared EMPTY.
  digest_ = {};
  if (!text.empty()) odd_ = new std::string(text);
}

Hash Hash::of_digest(std::span<const std::uint8_t, 32> digest) {
  Hash h;
  std::memcpy(h.digest_.data(), digest.data(), 32);
  h.odd_ = nullptr;
  return h;
}

Hash::Hash(const Hash& other) : digest_(other.digest_), odd_(other.odd_) {
  if (odd_ != nullptr && odd_ != &EMPTY) odd_ = new std::string(*odd_);
}

Hash& Hash::operator=(const Hash& other) {
  // The copy is made before the move: if allocating it throws, *this is left unchanged.
  if (this != &other) *this = Hash(other);
  return *this;
}

Hash& Hash::operator=(Hash&& other) noexcept {
  if (this != &other) {
    release();
    digest_ = other.digest_;
    odd_ = other.odd_;
    // The source becomes the empty text, so its destructor cannot free the string now owned here.
    other.odd_ = &EMPTY;
  }
  return *this;
}

std::string Hash::text() const {
  std::string out;
  append_to(out);
  return out;
}

void Hash::append_to(std::string& out) const {
  if (!is_digest()) {
    out += *odd_;
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + 64);
  for (std::size_t i = 0; i < 32; ++i) {
    // Each byte gives two digits, high nibble first: 0x3c gives '3' then 'c'.
    out[at + 2 * i] = HEX[digest_[i] >> 4];
    out[at + 2 * i + 1] = HEX[digest_[i] & 0xF];
  }
}

bool operator==(const Hash& a, const Hash& b) {
  if (a.is_digest() != b.is_digest()) return false;  // an odd text is never a digest's text
  if (a.is_digest()) return a.digest_ == b.digest_;
  return *a.odd_ == *b.odd_;
}

bool operator==(const Hash& a, std::string_view text) {
  if (!a.is_digest()) return std::string_view(*a.odd_) == text;
  std::uint8_t bytes[32];
  return decode_lower_hex_digest(text, bytes) && std::memcmp(bytes, a.digest_.data(), 32) == 0;
}

std::size_t Hash::hash_code() const {
  if (!is_digest()) return std::hash<std::string>{}(*odd_) ^ 0x9e3779b97f4a7c15ull;
  // The bytes of a digest are already as good as random.
  std::size_t h;
  // The hash code is the digest's first sizeof(std::size_t) bytes.
  std::memcpy(&h, digest_.data(), sizeof h);
  return h;
}

}  // namespace engine
