// make-feed: builds a download feed from a folder, for tests and benchmarks.
//
//   make-feed --key SEEDFILE --version V --built TEXT --exe PATH SRC_DIR FEED_DIR
//   make-feed --public-key --key SEEDFILE
//   make-feed --gen-key SEEDFILE
//
// Every regular file under SRC_DIR is cut with the engine's own chunker and parameters, so that an
// installation made from the feed scans back to the same chunks. Each distinct chunk is written once
// as FEED_DIR/chunks/<2 hex>/<hash>.zst (one zstd frame); FEED_DIR/manifest.json lists the files in
// byte-wise path order and FEED_DIR/manifest.json.sig holds the base64 Ed25519 signature over it.
// SEEDFILE holds a 32-byte Ed25519 seed in standard base64; tests make one with --gen-key at test
// time, so no key is ever part of the sources.
#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/blake3_hex.h"
#include "engine/chunker.h"
#include "engine/manifest.h"
#include "engine/manifest_json.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/game_folder.h"

namespace {

namespace fs = std::filesystem;
using base::Result;

constexpr std::size_t SEED_BYTES = crypto_sign_SEEDBYTES;
constexpr int ZSTD_LEVEL = 3;

std::string to_base64(const unsigned char* bytes, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> read_all(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::unexpected(text.error().wrap("cannot read " + path.string()));
  return text;
}

// Writes `bytes` into a new file at `path`, never through a link or into a file that was there.
Result<void> write_new(const fs::path& path, std::span<const std::uint8_t> bytes, unsigned mode) {
  auto fd = platform::create_new_file(path, mode);
  if (!fd) return std::unexpected(fd.error().wrap("cannot create " + path.string()));
  if (auto w = platform::write_all(fd->get(), bytes); !w)
    return std::unexpected(w.error().wrap("cannot write " + path.string()));
  if (auto c = fd->close(); !c) return std::unexpected(c.error().wrap("cannot write " + path.string()));
  return {};
}

// The same over whatever stood at `path` before (an earlier run's output, or a link: the name goes,
// never its target).
Result<void> write_over(const fs::path& path, std::span<const std::uint8_t> bytes) {
  (void)platform::remove_name(path);  // nothing there is fine; anything else fails the create
  return write_new(path, bytes, 0644);
}

Result<void> write_text(const fs::path& path, std::string_view text) {
  return write_over(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Result<std::array<unsigned char, SEED_BYTES>> read_seed(const fs::path& path) {
  auto text = read_all(path);
  if (!text) return std::unexpected(text.error());
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  auto bytes = base::decode_base64_strict(t);
  if (!bytes || bytes->size() != SEED_BYTES)
    return base::fail(path.string() + ": not 32 bytes of standard base64");
  std::array<unsigned char, SEED_BYTES> seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  ~KeyPair() { sodium_memzero(sk, sizeof sk); }
};

Result<void> load_key(const fs::path& seed_file, KeyPair& kp) {
  auto seed = read_seed(seed_file);
  if (!seed) return std::unexpected(seed.error());
  crypto_sign_seed_keypair(kp.pk, kp.sk, seed->data());
  sodium_memzero(seed->data(), seed->size());
  return {};
}

Result<void> gen_key(const fs::path& seed_file) {
  unsigned char seed[SEED_BYTES];
  randombytes_buf(seed, sizeof seed);
  const std::string text = to_base64(seed, sizeof seed) + "\n";
  sodium_memzero(seed, sizeof seed);
  // A secret: readable by the owner only, and never written through an existing file or link.
  return write_new(seed_file, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0600);
}

// Regular files under `src`, as "/"-separated relative paths in byte-wise order. Links are not
// followed, so a feed holds only what really lies in the folder.
Result<std::vector<std::string>> list_files(const fs::path& src) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(src, ec), end;
  if (ec) return base::fail("cannot list " + src.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return base::fail("cannot list " + src.string() + ": " + ec.message());
    if (it->is_regular_file(ec) && !it->is_symlink(ec))
      out.push_back(it->path().lexically_relative(src).generic_string());
  }
  if (ec) return base::fail("cannot list " + src.string() + ": " + ec.message());
  std::sort(out.begin(), out.end());  // char_traits<char> compares as unsigned bytes
  return out;
}

class FeedWriter {
 public:
  explicit FeedWriter(fs::path feed)
      : feed_(std::move(feed)),
        cctx_(ZSTD_createCCtx()),
        packed_buf_(ZSTD_compressBound(engine::CHUNK_PARAMS.max_size)) {}
  ~FeedWriter() { ZSTD_freeCCtx(cctx_); }

  Result<engine::FileEntry> add_file(const platform::GameFolder& src, const std::string& rel) {
    const fs::path full = src.text_of(rel);
    auto file = src.open_read(rel);
    if (!file) return std::unexpected(file.error().wrap("cannot open " + full.string()));
    const int fd = file->get();
    engine::FileEntry rec{.path = rel};
    engine::Blake3Hasher whole;
    chunker_.start(fd);
    for (;;) {
      auto piece = chunker_.next();
      if (!piece) {
        return std::unexpected(piece.error().wrap("cannot read " + full.string()));
      }
      if (!*piece) break;
      const auto bytes = (*piece)->bytes;
      engine::Chunk c{engine::blake3_hex(bytes), bytes.size(), 0};
      whole.update(bytes);
      auto packed = store_chunk(c.hash.text(), bytes);
      if (!packed) {
        return std::unexpected(packed.error());
      }
      c.packed = *packed;
      rec.size += c.size;
      rec.chunks.push_back(std::move(c));
    }
    rec.hash = whole.finish_hex();
    return rec;
  }

 private:
  // Writes a chunk's object the first time its hash is seen; returns the object's length.
  Result<std::uint64_t> store_chunk(const std::string& hash, std::span<const std::uint8_t> bytes) {
    if (auto it = packed_.find(hash); it != packed_.end()) return it->second;
    const std::size_t n = ZSTD_compressCCtx(cctx_, packed_buf_.data(), packed_buf_.size(), bytes.data(),
                                            bytes.size(), ZSTD_LEVEL);
    if (ZSTD_isError(n)) return base::fail(std::string("zstd: ") + ZSTD_getErrorName(n));
    const fs::path dir = feed_ / "chunks" / hash.substr(0, 2);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::fail("cannot create " + dir.string() + ": " + ec.message());
    if (auto w = write_over(dir / (hash + ".zst"), {packed_buf_.data(), n}); !w)
      return std::unexpected(w.error());
    packed_.emplace(hash, n);
    return n;
  }

  fs::path feed_;
  engine::Chunker chunker_;
  ZSTD_CCtx* cctx_;
  std::vector<std::uint8_t> packed_buf_;
  std::map<std::string, std::uint64_t> packed_;
};

Result<void> build_feed(const fs::path& seed_file, const std::string& version, const std::string& built,
                        const std::string& exe, const fs::path& src, const fs::path& feed) {
  KeyPair kp;
  if (auto k = load_key(seed_file, kp); !k) return k;
  auto paths = list_files(src);
  if (!paths) return std::unexpected(paths.error());
  std::error_code ec;
  fs::create_directories(feed, ec);
  if (ec) return base::fail("cannot create " + feed.string() + ": " + ec.message());

  // The source is read beneath its folder, so a link swapped in after the listing is never followed.
  auto source = platform::GameFolder::open(src);
  if (!source) return std::unexpected(source.error().wrap("cannot open " + src.string()));
  FeedWriter writer(feed);
  engine::Manifest m{.format = engine::MANIFEST_FORMAT, .version = version, .built = built, .exe = exe};
  for (const auto& rel : *paths) {
    auto rec = writer.add_file(*source, rel);
    if (!rec) return std::unexpected(rec.error());
    m.files.push_back(std::move(*rec));
  }
  json::Writer w;
  engine::write_manifest(w, m);
  const std::string manifest = w.take();
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                       kp.sk);
  if (auto w = write_text(feed / "manifest.json", manifest); !w) return w;
  return write_text(feed / "manifest.json.sig", to_base64(sig, sizeof sig));
}

int usage() {
  std::fputs(
      "usage: make-feed --key SEEDFILE --version V --built TEXT --exe PATH SRC_DIR FEED_DIR\n"
      "       make-feed --public-key --key SEEDFILE\n"
      "       make-feed --gen-key SEEDFILE\n",
      stderr);
  return 2;
}

int report(const base::Error& e) {
  std::fprintf(stderr, "make-feed: %s\n", e.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fputs("make-feed: libsodium failed to start\n", stderr);
    return 1;
  }
  std::map<std::string, std::string> opts;
  bool public_key = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--public-key") {
      public_key = true;
    } else if (a == "--key" || a == "--version" || a == "--built" || a == "--exe" || a == "--gen-key") {
      if (i + 1 >= argc || opts.contains(a)) return usage();
      opts[a] = argv[++i];
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      positional.push_back(a);
    }
  }

  if (opts.contains("--gen-key")) {
    if (opts.size() != 1 || public_key || !positional.empty()) return usage();
    if (auto r = gen_key(opts["--gen-key"]); !r) return report(r.error());
    return 0;
  }
  if (public_key) {
    if (opts.size() != 1 || !opts.contains("--key") || !positional.empty()) return usage();
    KeyPair kp;
    if (auto r = load_key(opts["--key"], kp); !r) return report(r.error());
    std::printf("%s\n", to_base64(kp.pk, sizeof kp.pk).c_str());
    return 0;
  }
  for (const char* k : {"--key", "--version", "--built", "--exe"})
    if (!opts.contains(k)) return usage();
  if (opts.size() != 4 || positional.size() != 2) return usage();
  if (auto r = build_feed(opts["--key"], opts["--version"], opts["--built"], opts["--exe"], positional[0],
                          positional[1]);
      !r)
    return report(r.error());
  return 0;
}
