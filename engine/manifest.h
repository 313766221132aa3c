#pragma once
// The signed description of one game build and the one way a feed manifest enters the engine: its
// signature proved, then its text read (engine/manifest_json.h) and checked. Everything here is
// pure: no network, no disk, no shared state; safe on any thread.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/hash_text.h"
#include "engine/manifest_error.h"

namespace engine {

inline constexpr std::uint32_t MANIFEST_FORMAT = 1;

struct Chunk {
  Hash hash;                 // BLAKE3 of the uncompressed bytes, 64 lower-case hex digits
  std::uint64_t size = 0;    // uncompressed bytes
  std::uint64_t packed = 0;  // bytes of the compressed object in the feed
};

struct FileEntry {
  std::string path;  // "/"-separated, relative to the install folder
  std::uint64_t size = 0;
  Hash hash;  // BLAKE3 of the whole file
  std::vector<Chunk> chunks;
};

struct Manifest {
  std::uint32_t format = 0;
  std::string version;
  std::string built;
  std::string exe;
  std::vector<FileEntry> files;
};

// Proves `signature_text` (the body of "manifest.json.sig" as text) over `manifest_bytes` (the body
// of "manifest.json" exactly as received) with the Ed25519 key `public_key_text` (44 characters of
// standard base64), then reads and checks the manifest. On success: format 1, every path and `exe`
// pass `is_safe_manifest_path`, every file's chunk sizes add up to its size.
// Verification is libsodium's, which is stricter than plain RFC 8032: it also refuses a key or an R
// of small order and non-canonical encodings of either; such a signature is `BadSignature`.
std::expected<Manifest, ManifestError> verify_and_parse_manifest(std::span<const std::uint8_t> manifest_bytes,
                                                                 std::string_view signature_text,
                                                                 std::string_view public_key_text);

// `text` without the Unicode White_Space characters at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace engine
