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
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::last_os_error().wrap("cannot open " + path.string()));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto e = base::last_os_error();
      ::close(fd);
      return std::unexpected(e.wrap("cannot read " + path.string()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> write_all(const fs::path& path, const void* data, std::size_t n, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
  if (fd < 0) return std::unexpected(base::last_os_error().wrap("cannot create " + path.string()));
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const auto e = base::last_os_error();
      ::close(fd);
      return std::unexpected(e.wrap("cannot write " + path.string()));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0) return std::unexpected(base::last_os_error().wrap("cannot write " + path.string()));
  return {};
}

Result<void> write_text(const fs::path& path, std::string_view text) {
  return write_all(path, text.data(), text.size(), O_TRUNC, 0644);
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
  return write_all(seed_file, text.data(), text.size(), O_EXCL | O_NOFOLLOW, 0600);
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

  Result<engine::FileEntry> add_file(const fs::path& src, const std::string& rel) {
    const fs::path full = src / rel;
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(base::last_os_error().wrap("cannot open " + full.string()));
    engine::FileEntry rec{.path = rel};
    engine::Blake3Hasher whole;
    chunker_.start(fd);
    for (;;) {
      auto piece = chunker_.next();
      if (!piece) {
        ::close(fd);
        return std::unexpected(piece.error().wrap("cannot read " + full.string()));
      }
      if (!*piece) break;
      const auto bytes = (*piece)->bytes;
      engine::Chunk c{engine::blake3_hex(bytes), bytes.size(), 0};
      whole.update(bytes);
      auto packed = store_chunk(c.hash.text(), bytes);
      if (!packed) {
        ::close(fd);
        return std::unexpected(packed.error());
      }
      c.packed = *packed;
      rec.size += c.size;
      rec.chunks.push_back(std::move(c));
    }
    ::close(fd);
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
    if (auto w = write_all(dir / (hash + ".zst"), packed_buf_.data(), n, O_TRUNC, 0644); !w)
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

  FeedWriter writer(feed);
  engine::Manifest m{.format = engine::MANIFEST_FORMAT, .version = version, .built = built, .exe = exe};
  for (const auto& rel : *paths) {
    auto rec = writer.add_file(src, rel);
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
