#include "engine/manifest.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <memory>

#include "base/base64.h"

namespace engine {

namespace {
__extension__ typedef unsigned __int128 u128;
}  // namespace

// ---- ManifestError ------------------------------------------------------------------------------

ManifestError ManifestError::io(base::Error e) {
  ManifestError m;
  m.kind = Kind::Io;
  m.cause = std::move(e);
  return m;
}

ManifestError ManifestError::json(base::Error e) {
  ManifestError m;
  m.kind = Kind::Json;
  m.cause = std::move(e);
  return m;
}

ManifestError ManifestError::key(std::string t) {
  ManifestError m;
  m.kind = Kind::Key;
  m.text = std::move(t);
  return m;
}

ManifestError ManifestError::bad_signature() {
  return ManifestError{};
}

ManifestError ManifestError::bad_format(std::uint32_t n) {
  ManifestError m;
  m.kind = Kind::Format;
  m.format = n;
  return m;
}

ManifestError ManifestError::path(std::string t) {
  ManifestError m;
  m.kind = Kind::Path;
  m.text = std::move(t);
  return m;
}

std::string ManifestError::display() const {
  switch (kind) {
    case Kind::Io: return "ввод-вывод: " + cause.message;
    case Kind::Json: return "манифест не читается: " + cause.message;
    case Kind::Key: return "ключ не читается: " + text;
    case Kind::BadSignature: return "подпись манифеста не сошлась";
    case Kind::Format:
      return "формат манифеста " + std::to_string(format) + ", лаунчер знает " +
             std::to_string(MANIFEST_FORMAT) + " \u2014 обновите лаунчер";
    case Kind::Path: return "негодный путь в манифесте: " + text;
  }
  return {};
}

std::string ManifestError::debug() const {
  switch (kind) {
    case Kind::Io: return "Io(" + cause.message + ")";
    case Kind::Json: return "Json(" + cause.message + ")";
    case Kind::Key: return "Key(" + json::quote(text) + ")";
    case Kind::BadSignature: return "BadSignature";
    case Kind::Format: return "Format(" + std::to_string(format) + ")";
    case Kind::Path: return "Path(" + json::quote(text) + ")";
  }
  return {};
}

base::Error ManifestError::to_error() const {
  if (kind == Kind::Io || kind == Kind::Json) return cause.wrap(display());
  return base::Error(display());
}

// ---- text helpers -------------------------------------------------------------------------------

namespace {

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

bool is_safe_manifest_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// ---- point decompression ------------------------------------------------------------------------

namespace {

// Arithmetic modulo p = 2^255 - 19 on four 64-bit limbs, only as far as deciding whether a key's y
// has an x. Variable time is fine: the key is public.
struct Fe {
  std::array<std::uint64_t, 4> v{};
};

// Adds `carry` * 2^256 back in as carry * 38, since 2^256 = 38 (mod p).
Fe fold(std::array<std::uint64_t, 4> limbs, std::uint64_t carry) {
  while (carry) {
    u128 t = static_cast<u128>(limbs[0]) + static_cast<u128>(carry) * 38;
    limbs[0] = static_cast<std::uint64_t>(t);
    std::uint64_t c = static_cast<std::uint64_t>(t >> 64);
    for (int i = 1; i < 4 && c; ++i) {
      t = static_cast<u128>(limbs[i]) + c;
      limbs[i] = static_cast<std::uint64_t>(t);
      c = static_cast<std::uint64_t>(t >> 64);
    }
    carry = c;
  }
  return Fe{limbs};
}

Fe fe_add(const Fe& a, const Fe& b) {
  std::array<std::uint64_t, 4> r{};
  std::uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    u128 t = static_cast<u128>(a.v[i]) + b.v[i] + c;
    r[i] = static_cast<std::uint64_t>(t);
    c = static_cast<std::uint64_t>(t >> 64);
  }
  return fold(r, c);
}

Fe fe_mul(const Fe& a, const Fe& b) {
  std::array<std::uint64_t, 8> w{};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t c = 0;
    for (int j = 0; j < 4; ++j) {
      u128 t = static_cast<u128>(a.v[i]) * b.v[j] + w[i + j] + c;
      w[i + j] = static_cast<std::uint64_t>(t);
      c = static_cast<std::uint64_t>(t >> 64);
    }
    w[i + 4] = c;
  }
  std::array<std::uint64_t, 4> r{};
  std::uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    u128 t = static_cast<u128>(w[i + 4]) * 38 + w[i] + c;
    r[i] = static_cast<std::uint64_t>(t);
    c = static_cast<std::uint64_t>(t >> 64);
  }
  return fold(r, c);
}

constexpr Fe P{{0xFFFFFFFFFFFFFFEDull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull}};

bool fe_less(const Fe& a, const Fe& b) {
  for (int i = 3; i >= 0; --i)
    if (a.v[i] != b.v[i]) return a.v[i] < b.v[i];
  return false;
}

Fe fe_canonical(Fe a) {
  while (!fe_less(a, P)) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      u128 t = static_cast<u128>(a.v[i]) - P.v[i] - borrow;
      a.v[i] = static_cast<std::uint64_t>(t);
      borrow = static_cast<std::uint64_t>(t >> 64) ? 1 : 0;
    }
  }
  return a;
}

Fe fe_pow(const Fe& base, const Fe& exp) {
  Fe r{{1, 0, 0, 0}};
  for (int i = 255; i >= 0; --i) {
    r = fe_mul(r, r);
    if ((exp.v[i / 64] >> (i % 64)) & 1) r = fe_mul(r, base);
  }
  return r;
}

// Whether RFC 8032's decoding finds an x for the key, with y taken from the low 255 bits (counted
// modulo p when it is not below p) and x = 0 accepted with either sign bit. An x exists exactly when
// (y^2 - 1) / (d y^2 + 1) is a square; d y^2 + 1 is never 0, so that is the Legendre symbol of
// (y^2 - 1)(d y^2 + 1).
bool decompresses(const std::uint8_t key[32]) {
  Fe y;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t limb = 0;
    for (int b = 7; b >= 0; --b) limb = (limb << 8) | key[i * 8 + b];
    y.v[i] = limb;
  }
  y.v[3] &= 0x7FFFFFFFFFFFFFFFull;
  constexpr Fe D{
      {0x75eb4dca135978a3ull, 0x00700a4d4141d8abull, 0x8cc740797779e898ull, 0x52036cee2b6ffe73ull}};
  constexpr Fe MINUS_ONE{
      {0xFFFFFFFFFFFFFFECull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull}};
  constexpr Fe ONE{{1, 0, 0, 0}};
  constexpr Fe HALF_P_MINUS_ONE{
      {0xFFFFFFFFFFFFFFF6ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x3FFFFFFFFFFFFFFFull}};
  const Fe y2 = fe_mul(y, y);
  const Fe u = fe_add(y2, MINUS_ONE);
  const Fe v = fe_add(fe_mul(D, y2), ONE);
  const Fe chi = fe_canonical(fe_pow(fe_mul(u, v), HALF_P_MINUS_ONE));
  const Fe zero{};
  return chi.v == ONE.v || chi.v == zero.v;
}

}  // namespace

// ---- JSON records -------------------------------------------------------------------------------

namespace {

constexpr std::string_view CHUNK_FIELDS[] = {"hash", "size", "packed"};
constexpr std::string_view FILE_ENTRY_FIELDS[] = {"path", "size", "hash", "chunks"};
constexpr std::string_view MANIFEST_FIELDS[] = {"format", "version", "built", "exe", "files"};

// A hash field: a string, kept as its 32 bytes when it is a digest's text.
class HashSink final : public json::Sink {
 public:
  void aim(Hash* out) { out_ = out; }
  base::Result<void> scalar(json::Value& v) override {
    if (v.kind != json::Kind::String) return std::unexpected(json::invalid_type(v, "a string"));
    *out_ = Hash(v.text);
    return {};
  }
  bool begin(json::Kind) override { return false; }
  base::Result<void> end(const json::Value& at) override {
    return std::unexpected(json::invalid_type(at, "a string"));
  }

 private:
  Hash* out_ = nullptr;
};

class ChunkSink final : public json::RecordSink<Chunk> {
 public:
  ChunkSink() : RecordSink("Chunk", CHUNK_FIELDS) {}

 private:
  json::Sink* field(std::size_t i, Chunk& c) override {
    switch (i) {
      case 0: hash_.aim(&c.hash); return &hash_;
      case 1: number_.aim(&c.size); return &number_;
      default: number_.aim(&c.packed); return &number_;
    }
  }
  HashSink hash_;
  json::ScalarSink<std::uint64_t> number_{json::read_u64};
};

class FileEntrySink final : public json::RecordSink<FileEntry> {
 public:
  FileEntrySink() : RecordSink("FileEntry", FILE_ENTRY_FIELDS) {}

 private:
  json::Sink* field(std::size_t i, FileEntry& f) override {
    switch (i) {
      case 0: text_.aim(&f.path); return &text_;
      case 1: number_.aim(&f.size); return &number_;
      case 2: hash_.aim(&f.hash); return &hash_;
      default: chunks_.aim(&f.chunks); return &chunks_;
    }
  }
  json::StringSink text_;
  HashSink hash_;
  json::ScalarSink<std::uint64_t> number_{json::read_u64};
  ChunkSink chunk_;
  json::VectorSink<Chunk, ChunkSink> chunks_{chunk_};
};

// The files array handed entry by entry to a consumer: each entry is read into one reused record,
// which goes to the consumer when the next entry starts or the array ends.
class StreamedFilesSink final : public json::Sink {
 public:
  explicit StreamedFilesSink(FileEntrySink& each) : each_(each) {}
  void aim(FileEntryConsumer* out) { out_ = out; }
  base::Result<void> scalar(json::Value& v) override {
    return std::unexpected(json::invalid_type(v, "a sequence"));
  }
  bool begin(json::Kind kind) override {
    if (kind != json::Kind::Array) return false;
    out_->start();
    holding_ = false;
    return true;
  }
  json::Sink* element() override {
    hand_on();
    each_.aim(&entry_);
    holding_ = true;
    return &each_;
  }
  base::Result<void> end(const json::Value& at) override {
    if (at.kind != json::Kind::Array) return std::unexpected(json::invalid_type(at, "a sequence"));
    hand_on();
    return {};
  }

 private:
  void hand_on() {
    if (holding_) out_->take(entry_);
    holding_ = false;
  }
  FileEntrySink& each_;
  FileEntryConsumer* out_ = nullptr;
  FileEntry entry_;
  bool holding_ = false;
};

class ManifestSinkImpl final : public json::RecordSink<Manifest> {
 public:
  ManifestSinkImpl() : RecordSink("Manifest", MANIFEST_FIELDS) {}
  void expect_files(std::size_t n) { expected_files_ = n; }
  void stream_files_to(FileEntryConsumer* consumer) { consumer_ = consumer; }

 private:
  json::Sink* field(std::size_t i, Manifest& m) override {
    switch (i) {
      case 0: format_.aim(&m.format); return &format_;
      case 1: text_.aim(&m.version); return &text_;
      case 2: text_.aim(&m.built); return &text_;
      case 3: text_.aim(&m.exe); return &text_;
      default:
        if (consumer_ != nullptr) {
          streamed_.aim(consumer_);
          return &streamed_;
        }
        files_.aim(&m.files, expected_files_);
        return &files_;
    }
  }
  std::size_t expected_files_ = 0;
  FileEntryConsumer* consumer_ = nullptr;
  json::ScalarSink<std::uint32_t> format_{json::read_u32};
  json::StringSink text_;
  FileEntrySink file_;
  json::VectorSink<FileEntry, FileEntrySink> files_{file_};
  StreamedFilesSink streamed_{file_};
};

}  // namespace

struct ManifestSink::Impl {
  ManifestSinkImpl sink;
};

ManifestSink::ManifestSink() : impl_(std::make_unique<Impl>()) {}
ManifestSink::~ManifestSink() = default;
json::Sink& ManifestSink::aim(Manifest* out, std::size_t text_size) {
  // A file entry takes a good 200 bytes of text (two hashes of 64 digits and the keys): room for a
  // little more than the likely count grows the list without a copy, and the room left over is
  // never touched.
  impl_->sink.expect_files(text_size / 160);
  impl_->sink.stream_files_to(nullptr);
  impl_->sink.aim(out);
  return impl_->sink;
}
json::Sink& ManifestSink::aim(Manifest* out, FileEntryConsumer& files) {
  impl_->sink.stream_files_to(&files);
  impl_->sink.aim(out);
  return impl_->sink;
}

base::Result<Manifest> parse_manifest_json(std::string_view bytes) {
  Manifest m;
  ManifestSink sink;
  if (auto r = json::parse_into(bytes, sink.aim(&m, bytes.size())); !r) return std::unexpected(r.error());
  return m;
}

void write_manifest(json::Writer& w, const Manifest& m,
                    const std::function<void(json::Writer&)>& after_file) {
  w.begin_object();
  w.key("format").number(static_cast<std::uint64_t>(m.format));
  w.key("version").string(m.version);
  w.key("built").string(m.built);
  w.key("exe").string(m.exe);
  w.key("files").begin_array();
  std::string hash;  // reused: a hash's text
  auto hash_text = [&](const Hash& h) -> const std::string& {
    hash.clear();
    h.append_to(hash);
    return hash;
  };
  for (const FileEntry& f : m.files) {
    w.begin_object();
    w.key("path").string(f.path);
    w.key("size").number(f.size);
    w.key("hash").string(hash_text(f.hash));
    w.key("chunks").begin_array();
    for (const Chunk& c : f.chunks) {
      w.begin_object();
      w.key("hash").string(hash_text(c.hash));
      w.key("size").number(c.size);
      w.key("packed").number(c.packed);
      w.end_object();
    }
    w.end_array();
    w.end_object();
    if (after_file) after_file(w);
  }
  w.end_array();
  w.end_object();
}

// ---- verification -------------------------------------------------------------------------------

std::expected<Manifest, ManifestError> verify_and_parse_manifest(std::span<const std::uint8_t> manifest_bytes,
                                                                 std::string_view signature_text,
                                                                 std::string_view public_key_text) {
  // The key is decoded anew on every call; nothing is cached.
  auto key = base::decode_base64_strict(trim_unicode_white_space(public_key_text));
  if (!key) return std::unexpected(ManifestError::key(key.error().message));
  if (key->size() != crypto_sign_PUBLICKEYBYTES) return std::unexpected(ManifestError::key("нужно 32 байта"));
  if (!decompresses(key->data()))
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
