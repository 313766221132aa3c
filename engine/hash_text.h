#pragma once
// A hash field of a manifest (a chunk's or a whole file's), as compact as the usual case allows.
//
// The engine's digests are 64 lower-case hex digits, and every real manifest writes its hashes so:
// those are kept as their 32 bytes. Any other text (upper case, another length, any bytes at all)
// is kept exactly as written, because it still names the chunk's URL, its file in the store and the
// messages about it, and it never equals a digest the engine makes. Equality is the equality of the
// texts either way.
//
// A plain value: copies are deep, and any number of threads may read one at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace engine {

class Hash {
 public:
  // The empty text.
  Hash() = default;
  // Implicit, so that a text stands wherever a hash is expected (a literal in a test, a name).
  Hash(std::string_view text);                                     // NOLINT(google-explicit-constructor)
  Hash(const std::string& text) : Hash(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  Hash(const char* text) : Hash(std::string_view(text)) {}         // NOLINT(google-explicit-constructor)
  static Hash of_digest(std::span<const std::uint8_t, 32> digest);

  Hash(const Hash& other);
  Hash(Hash&& other) noexcept : digest_(other.digest_), odd_(other.odd_) { other.odd_ = &EMPTY; }
  Hash& operator=(const Hash& other);
  Hash& operator=(Hash&& other) noexcept;
  ~Hash() { release(); }

  // True when the text is 64 lower-case hex digits, held as `digest`.
  bool is_digest() const { return odd_ == nullptr; }
  const std::array<std::uint8_t, 32>& digest() const { return digest_; }

  // The text as written.
  std::string text() const;
  void append_to(std::string& out) const;
  std::size_t text_size() const { return is_digest() ? 64 : odd_->size(); }

  friend bool operator==(const Hash& a, const Hash& b);
  friend bool operator==(const Hash& a, std::string_view text);
  friend bool operator==(const Hash& a, const std::string& text) { return a == std::string_view(text); }
  friend bool operator==(const Hash& a, const char* text) { return a == std::string_view(text); }
  std::size_t hash_code() const;

 private:
  static const std::string EMPTY;
  void release() {
    if (odd_ != nullptr && odd_ != &EMPTY) delete odd_;
  }

  std::array<std::uint8_t, 32> digest_{};
  // Null for a digest; otherwise the text as written (`EMPTY`, shared, for the empty text).
  const std::string* odd_ = &EMPTY;
};

// Whether `text` is 64 lower-case hex digits; if so, its bytes go to `out`.
bool decode_lower_hex_digest(std::string_view text, std::uint8_t out[32]);

inline std::ostream& operator<<(std::ostream& os, const Hash& h) {
  return os << h.text();
}

// Texts around a hash, as with a string: "кусок " + hash, hash + ".tmp".
inline std::string operator+(std::string text, const Hash& h) {
  h.append_to(text);
  return text;
}
inline std::string operator+(const char* text, const Hash& h) {
  return std::string(text) + h;
}
inline std::string operator+(const Hash& h, std::string_view text) {
  std::string out = h.text();
  out += text;
  return out;
}

}  // namespace engine

template <>
struct std::hash<engine::Hash> {
  std::size_t operator()(const engine::Hash& h) const noexcept { return h.hash_code(); }
};
