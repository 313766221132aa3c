/*
 * Checks the content-defined chunker from several sides. Its gear table is checked against MD5
 * digests that openssl computes, and its cuts of a fixture image are checked against known pieces.
 * It also checks how it derives and refuses parameters, and that cuts read from a file or a pipe
 * match cuts of the same bytes in memory. cut_fd drives one chunker through start then repeated
 * next until end or error, and expect_valid_cut checks contiguity and size bounds. Chunkers are
 * reused across inputs, including after a read error, to show that start resets them.
 */
#include "engine/chunker.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/blake3_hex.h"
#include "tests/support/random_bytes.h"
#include "tests/support/test_support.h"

namespace {

namespace ts = testing_support;

// Zero-padded to three digits, so byte 7 gives "b007"; the buffer holds "b255" and its terminator,
// and each openssl output line is matched by this name.
std::string b_name(int b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "b%03d", b);
  return buf;
}

// Prints the value most significant digit first, so comparing it with the first 16 hex digits of a
// digest means the entry equals the digest's first eight bytes read big-endian.
std::string hex16(std::uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

using Bytes = std::vector<std::uint8_t>;

// Deterministic pseudo-random bytes (splitmix64), so a failing case can be rerun.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  // The same seed always gives the same bytes.
  const std::string text = ts::pseudo_random_bytes(n, seed);
  return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string as_text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Small bounds of 4096, 16384 and 65535 bytes, the sizes under which the fixture image's expected
// pieces hold.
engine::ChunkerParams reference_params() {
  auto p = engine::chunker_params(4096, 16384, 65535);
  EXPECT_TRUE(p.has_value());
  return *p;
}

struct Cut {
  std::vector<engine::PieceRange> ranges;
  Bytes joined;
};

// Every piece the chunker yields from `fd`, with their bytes joined.
Cut cut_fd(engine::Chunker& chunker, int fd) {
  // next yields either an error, an empty optional at the end, or a piece; the loop records the
  // first two as a stop and the third as a range plus its bytes, so joined can be compared with
  // the input.
  Cut out;
  chunker.start(fd);
  for (;;) {
    auto piece = chunker.next();
    EXPECT_TRUE(piece.has_value()) << piece.error().text();
    if (!piece || !*piece) break;
    out.ranges.push_back({(*piece)->offset, (*piece)->bytes.size()});
    out.joined.insert(out.joined.end(), (*piece)->bytes.begin(), (*piece)->bytes.end());
  }
  return out;
}

Cut cut_file(engine::Chunker& chunker, const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  Cut out = cut_fd(chunker, fd);
  ::close(fd);
  return out;
}

// Pieces must tile the input from offset 0 with no gap, each be non-empty and at most max_size,
// and all but the last be at least min_size; with min 4096, a 5000-byte input may be one piece of
// 5000 or end in a short last piece.
void expect_valid_cut(const std::vector<engine::PieceRange>& ranges, std::size_t total,
                      const engine::ChunkerParams& p) {
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(ranges[i].offset, at) << "piece " << i;
    EXPECT_LE(ranges[i].length, p.max_size) << "piece " << i;
    EXPECT_GT(ranges[i].length, 0u) << "piece " << i;
    if (i + 1 < ranges.size()) {
      EXPECT_GE(ranges[i].length, p.min_size) << "piece " << i;
    }
    at += ranges[i].length;
  }
  EXPECT_EQ(at, total);
}

// Writes 256 files of 64 equal bytes and hashes them in one openssl run; the output lines come in
// argument order, and the digest is the last 32 characters of each line.
TEST(Chunker, GearTableIsMd5OfRepeatedBytesAsComputedByOpenssl) {
  ts::TempDir dir;
  std::vector<std::string> argv = {"openssl", "dgst", "-md5"};
  for (int b = 0; b < 256; ++b) {
    const auto path = dir / b_name(b);
    ts::write_file(path, std::string(64, static_cast<char>(b)));
    argv.push_back(path.string());
  }
  const auto r = ts::run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = ts::lines(r.out);
  ASSERT_EQ(out.size(), 256u);
  const auto& gear = engine::gear_table();
  for (int b = 0; b < 256; ++b) {
    // "MD5(<path>)= <32 hex digits>"
    const std::string& line = out[b];
    ASSERT_NE(line.find(b_name(b) + ")= "), std::string::npos) << line;
    const std::string hex = line.substr(line.size() - 32);
    EXPECT_EQ(hex16(gear[b]), hex.substr(0, 16)) << "entry " << b;
  }
  EXPECT_EQ(gear[0], 0x3b5d3c7d207e37dcu);
  EXPECT_EQ(gear[255], 0xaabd2b2a451504e1u);
}

// Both the one-shot cut_buffer and the streaming chunker must give the same five ranges, which sum
// to the image's 109466 bytes; the BLAKE3 hex of the first piece pins its bytes as well.
TEST(Chunker, ReproducesTheReferencePieces) {
  const std::string image = ts::read_file(ts::source_file("engine/fixtures/SekienAkashita.jpg"));
  ASSERT_EQ(image.size(), 109466u);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(image.data()),
                                            image.size());
  const std::vector<engine::PieceRange> expected = {
      {0, 21325}, {21325, 17140}, {38465, 28084}, {66549, 18217}, {84766, 24700}};
  EXPECT_EQ(engine::cut_buffer(bytes, reference_params()), expected);

  engine::Chunker chunker(reference_params());
  const Cut streamed = cut_file(chunker, ts::source_file("engine/fixtures/SekienAkashita.jpg"));
  EXPECT_EQ(streamed.ranges, expected);
  EXPECT_EQ(engine::blake3_hex(bytes.first(21325)),
            "261930e84e14c240210ae8c459acc4bb85dd52f1b91c868f2106dbc1ceb3acca");
}

// The minimum, average and maximum sizes are 1, 4 and 16 MiB. Since 4 MiB is 2^22, the small mask
// has one bit more (23) and the large mask one bit fewer (21) than that exponent.
TEST(Chunker, EngineParametersAreTheLevelOneDerivationForFourMebibytes) {
  const auto p = engine::chunker_params(1 << 20, 4 << 20, 16 << 20);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->mask_s, engine::CHUNK_PARAMS.mask_s);
  EXPECT_EQ(p->mask_l, engine::CHUNK_PARAMS.mask_l);
  EXPECT_EQ(std::popcount(engine::CHUNK_PARAMS.mask_s), 23);
  EXPECT_EQ(std::popcount(engine::CHUNK_PARAMS.mask_l), 21);
}

// Among the refused cases are a minimum above the average, a maximum below the average and an
// average of 12000, which is not a power of two.
TEST(Chunker, RefusesSizesItCannotDeriveMasksFor) {
  struct Case {
    std::size_t min, avg, max;
  };
  for (const Case c : {Case{32, 16384, 65535}, Case{8192, 4096, 65535}, Case{4096, 16384, 8192},
                       Case{4096, 12000, 65535}, Case{1 << 20, 1 << 25, 1 << 26}}) {
    EXPECT_FALSE(engine::chunker_params(c.min, c.avg, c.max).has_value())
        << c.min << " " << c.avg << " " << c.max;
  }
}

// A file cut by the chunker gives the same pieces as the buffer in memory, within the size bounds,
// joining back to the file; one chunker is reused across all files, as the scan reuses it.
TEST(Chunker, StreamedCutsMatchInMemoryCutsAndObeyBounds) {
  struct Case {
    std::string name;
    engine::ChunkerParams params;
    Bytes data;
  };
  const auto ref = reference_params();
  const auto eng = engine::CHUNK_PARAMS;
  std::vector<Case> cases;
  cases.push_back({"empty", ref, {}});
  cases.push_back({"one byte", ref, Bytes(1, 7)});
  cases.push_back({"min", ref, random_bytes(ref.min_size, 1)});
  cases.push_back({"min+1", ref, random_bytes(ref.min_size + 1, 2)});
  cases.push_back({"max", ref, random_bytes(ref.max_size, 3)});
  cases.push_back({"zeros", ref, Bytes(3 * ref.max_size + 5, 0)});
  cases.push_back({"random 3 MiB", ref, random_bytes(3 << 20, 4)});
  cases.push_back({"engine, below min", eng, random_bytes(eng.min_size - 1, 5)});
  cases.push_back({"engine, mixed 60 MiB", eng,
                   concat({random_bytes(21 << 20, 6), Bytes(19 << 20, 0), random_bytes(20 << 20, 7)})});

  ts::TempDir dir;
  engine::Chunker ref_chunker(ref);
  engine::Chunker eng_chunker(eng);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "input";
    ts::write_file(path, as_text(c.data));
    const auto in_memory = engine::cut_buffer(c.data, c.params);
    // The engine's max_size differs from the reference one, so the comparison picks the chunker
    // built with the case's own parameters.
    const Cut streamed = cut_file(c.params.max_size == eng.max_size ? eng_chunker : ref_chunker, path);
    EXPECT_EQ(streamed.ranges, in_memory);
    expect_valid_cut(streamed.ranges, c.data.size(), c.params);
    EXPECT_TRUE(streamed.joined == c.data);
    // An empty file yields the end at once, with no zero-length piece.
    if (c.data.empty()) {
      EXPECT_TRUE(streamed.ranges.empty());
    }
  }
}

// Reads that return odd amounts (a pipe fed in small writes) must not move any cut.
TEST(Chunker, ShortReadsDoNotChangeTheCuts) {
  const auto params = reference_params();
  const Bytes data = concat({random_bytes(700000, 11), Bytes(200000, 0), random_bytes(300001, 12)});
  int fds[2];
  // A writer thread is needed because the data is larger than a pipe holds, so writing it all
  // before reading would block; the read end sees the end of input only once the writer closes
  // fds[1].
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < data.size();) {
      // Writes of at most 777 bytes give reads whose sizes do not line up with any piece boundary.
      const std::size_t n = std::min<std::size_t>(777, data.size() - at);
      const ssize_t w = ::write(fds[1], data.data() + at, n);
      if (w <= 0) break;
      at += static_cast<std::size_t>(w);
    }
    ::close(fds[1]);
  });
  engine::Chunker chunker(params);
  const Cut streamed = cut_fd(chunker, fds[0]);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(streamed.ranges, engine::cut_buffer(data, params));
  EXPECT_TRUE(streamed.joined == data);
}

TEST(Chunker, ReadErrorEndsTheSequenceWithTheSystemError) {
  ts::TempDir dir;
  // Opening a directory read-only succeeds, but read fails with EISDIR.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);  // a folder opens, reads fail
  ASSERT_GE(fd, 0);
  engine::Chunker chunker(reference_params());
  chunker.start(fd);
  auto first = chunker.next();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().os_errno, EISDIR);
  // The error text is the system message followed by the errno in parentheses.
  EXPECT_EQ(first.error().text(), std::string(std::strerror(EISDIR)) + " (os error 21)");
  // After an error, the next call reports the end instead of repeating the error.
  auto after = chunker.next();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
  ::close(fd);

  // The same chunker cuts the next file normally.
  const auto path = dir / "f";
  const Bytes data = random_bytes(100000, 13);
  ts::write_file(path, as_text(data));
  // start on a new fd clears the failed state, so the same chunker cuts normally.
  EXPECT_EQ(cut_file(chunker, path).ranges, engine::cut_buffer(data, reference_params()));
}

}  // namespace
