#include "engine/manifest.h"

#include <sodium.h>

#include "base/base64.h"
#include "engine/edwards_point.h"
#include "engine/manifest_json.h"
#include "engine/manifest_path.h"

namespace engine {

namespace {

__extension__ typedef unsigned __int128 u128;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `s[i]` and its length; a byte that starts no valid sequence counts
// as one non-white-space character.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    auto [c, len] = decode_at(text, 0);
    if (!is_white_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Step back to the start of the last character (at most 3 continuation bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    auto [c, len] = decode_at(text, start);
    if (start + len != text.size() || !is_white_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::expected<Manifest, ManifestError> verify_and_parse_manifest(std::span<const std::uint8_t> manifest_bytes,
                                                                 std::string_view signature_text,
                                                                 std::string_view public_key_text) {
  // The key is decoded anew on every call; nothing is cached.
  auto key = base::decode_base64_strict(trim_unicode_white_space(public_key_text));
  if (!key) return std::unexpected(ManifestError::key(key.error().message));
  if (key->size() != crypto_sign_PUBLICKEYBYTES) return std::unexpected(ManifestError::key("нужно 32 байта"));
  if (!decompresses_to_point(key->data()))
    return std::unexpected(ManifestError::key("signature error: Cannot decompress Edwards point"));

  auto sig = base::decode_base64_strict(trim_unicode_white_space(signature_text));
  if (!sig || sig->size() != crypto_sign_BYTES) return std::unexpected(ManifestError::bad_signature());

  // libsodium checks S < L, refuses small-order and non-canonical A and R, and compares the
  // encoded [S]B - [k]A with R byte for byte (k over R, the key bytes as given, and M).
  if (sodium_init() < 0) return std::unexpected(ManifestError::bad_signature());
  if (crypto_sign_verify_detached(sig->data(), manifest_bytes.data(), manifest_bytes.size(), key->data()) !=
      0)
    return std::unexpected(ManifestError::bad_signature());

  // Read exactly the verified bytes: no trimming, no byte-order mark removed.
  auto manifest = parse_manifest_json(
      std::string_view(reinterpret_cast<const char*>(manifest_bytes.data()), manifest_bytes.size()));
  if (!manifest) return std::unexpected(ManifestError::json(manifest.error()));

  if (manifest->format != MANIFEST_FORMAT)
    return std::unexpected(ManifestError::bad_format(manifest->format));

  for (const FileEntry& f : manifest->files) {
    if (!is_safe_manifest_path(f.path)) return std::unexpected(ManifestError::path(f.path));
    // Summed in 128 bits: a feed cannot make the sum wrap round to the file's size.
    u128 sum = 0;
    for (const Chunk& c : f.chunks) sum += c.size;
    if (sum != f.size) {
      std::string sum_text;
      for (u128 s = sum; s > 0 || sum_text.empty(); s /= 10)
        sum_text.insert(sum_text.begin(), static_cast<char>('0' + static_cast<int>(s % 10)));
      return std::unexpected(
          ManifestError::path(f.path + ": куски " + sum_text + " байт при файле " + std::to_string(f.size)));
    }
  }
  if (!is_safe_manifest_path(manifest->exe)) return std::unexpected(ManifestError::path(manifest->exe));
  return std::move(*manifest);
}

}  // namespace engine
