#pragma once
// The signed description of one game build and the one way a feed manifest enters the engine.
// Everything here is pure: no network, no disk, no shared state; safe on any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/hash_text.h"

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

// The errors of reading and checking a manifest. `Io` and `Json` carry the wrapped error as their
// cause, so the joined chain repeats its message ("манифест не читается: <m>: <m>").
struct ManifestError {
  enum class Kind { Io, Json, Key, BadSignature, Format, Path };
  Kind kind = Kind::BadSignature;
  base::Error cause;         // Io, Json
  std::string text;          // Key, Path
  std::uint32_t format = 0;  // Format

  static ManifestError io(base::Error e);
  static ManifestError json(base::Error e);
  static ManifestError key(std::string t);
  static ManifestError bad_signature();
  static ManifestError bad_format(std::uint32_t n);
  static ManifestError path(std::string t);

  // The fixed Russian message of the variant.
  std::string display() const;
  // The variant's name with its payload in parentheses: `Format(2)`, `BadSignature`.
  std::string debug() const;
  // The error chain the engine passes on: the display text, caused by the wrapped error.
  base::Error to_error() const;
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

// True when a manifest path stays inside the install folder: not empty, no "\" or ":", no NUL byte,
// no leading "/", and no part between "/" that is empty, "." or "..". A NUL would end the path for
// every system call, so "..<NUL>x" would reach the file system as "..".
bool is_safe_manifest_path(std::string_view path);

// Reading by the records' JSON rules (object or array form at every level, unknown keys skipped),
// straight from the parser's events. The messages are the strict reader's, with their position.
base::Result<Manifest> parse_manifest_json(std::string_view bytes);

// Where a reading hands the file entries when they are not to be kept in the manifest's list:
// `start` when the list begins (again, if the text is read a second time), then `take` for each
// entry once it is read whole, in order. `take` may move from the entry.
class FileEntryConsumer {
 public:
  virtual ~FileEntryConsumer() = default;
  virtual void start() = 0;
  virtual void take(FileEntry& entry) = 0;
};

// The manifest's sink, for a record that holds a manifest ("installed.json"). One per parse.
class ManifestSink {
 public:
  ManifestSink();
  ~ManifestSink();
  ManifestSink(const ManifestSink&) = delete;
  ManifestSink& operator=(const ManifestSink&) = delete;
  // `text_size`: the length of the text being read, from which room for its files is made.
  json::Sink& aim(Manifest* out, std::size_t text_size = 0);
  // The same, but every file entry goes to `files` and `out->files` stays empty. The entries are
  // read by the same rules, so a text reads or fails exactly as with the other form.
  json::Sink& aim(Manifest* out, FileEntryConsumer& files);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// Writing: an object at every level, keys in field order. `after_file`, when given, runs after each
// file entry (to hand the text so far on).
void write_manifest(json::Writer& w, const Manifest& m,
                    const std::function<void(json::Writer&)>& after_file = {});

// `text` without the Unicode White_Space characters at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace engine
