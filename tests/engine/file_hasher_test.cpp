#include "engine/file_hasher.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/engine/content_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace content_fixture;
using engine::FileHasher;
using testing_support::TempDir;

constexpr std::size_t MiB = 1u << 20;

struct Hashed {
  FileHasher::Outcome outcome;
  std::vector<engine::Chunk> pieces;  // hash and size; `offsets` holds where each began
  std::vector<std::uint64_t> offsets;
};

Hashed hash_path(FileHasher& hasher, const fs::path& p, std::size_t stop_after = SIZE_MAX,
                 std::uint64_t expected_size = UINT64_MAX) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << p;
  Hashed h;
  h.outcome = hasher.hash_file(
      fd,
      [&](std::uint64_t offset, std::size_t length, const std::string& hash) {
        h.offsets.push_back(offset);
        h.pieces.push_back(engine::Chunk{hash, length, 0});
        return h.pieces.size() < stop_after;
      },
      expected_size);
  if (h.outcome.kind != FileHasher::Outcome::Kind::Done) hasher.stop();  // before the close
  ::close(fd);
  return h;
}

TEST(FileHasher, PiecesAndDigestMatchTheChunkerAndB3sumFileAfterFile) {
  // One hasher for files of every shape in turn, as a scan uses it: its ring and notes carry over
  // from file to file, and files longer than the ring wrap round it.
  TempDir tmp;
  const std::size_t min = engine::CHUNK_PARAMS.min_size;
  const std::vector<Content> files = {
      {"empty", ""},
      {"one", random_bytes(1, 1)},
      {"below-min", random_bytes(min - 1, 2)},
      {"min", random_bytes(min, 8)},
      {"min-plus-one", random_bytes(min + 1, 9)},
      {"odd", random_bytes(min + 4097, 3)},
      {"block-edge", random_bytes(8 * MiB, 4)},
      {"long", random_bytes(150 * MiB + 7, 5)},
      {"one-again", random_bytes(3, 6)},
  };
  // Each file is hashed twice: through the threads, and with its size given, which reads a file
  // no longer than the smallest piece on the calling thread (the first files here) and must not
  // change anything for the others, nor for a file whose size was given too small.
  FileHasher hasher;
  for (const Content& c : files) {
    const fs::path p = tmp / c.path;
    testing_support::write_file(p, c.bytes);
  }
  for (const std::uint64_t hint : {std::uint64_t{0}, std::uint64_t{1}, UINT64_MAX})
    for (const Content& c : files) {
      SCOPED_TRACE(c.path + " hint " + std::to_string(hint));
      const fs::path p = tmp / c.path;
      const Hashed h = hash_path(hasher, p, SIZE_MAX, hint == 1 ? c.bytes.size() : hint);
      ASSERT_EQ(h.outcome.kind, FileHasher::Outcome::Kind::Done);
      const auto b3 = testing_support::run({"b3sum", "--no-names", p.string()});
      ASSERT_EQ(b3.exit_code, 0) << b3.err;
      EXPECT_EQ(h.outcome.digest, b3.out.substr(0, 64));
      const engine::FileEntry want = entry_for(c.path, c.bytes);
      ASSERT_EQ(h.pieces.size(), want.chunks.size());
      std::uint64_t at = 0;
      for (std::size_t i = 0; i < want.chunks.size(); ++i) {
        EXPECT_EQ(h.offsets[i], at);
        EXPECT_EQ(h.pieces[i].size, want.chunks[i].size);
        EXPECT_EQ(h.pieces[i].hash, want.chunks[i].hash);
        at += want.chunks[i].size;
      }
    }
}

TEST(FileHasher, EndsEarlyOnTheCallerOrOnAReadError) {
  TempDir tmp;
  const fs::path big = tmp / "big";
  testing_support::write_file(big, random_bytes(30 * MiB, 7));
  {
    FileHasher hasher;
    const Hashed h = hash_path(hasher, big, 1);
    EXPECT_EQ(h.outcome.kind, FileHasher::Outcome::Kind::Stopped);
    EXPECT_EQ(h.pieces.size(), 1u);
  }
  {
    // A folder opens for reading here and fails at the first read.
    FileHasher hasher;
    const Hashed h = hash_path(hasher, tmp.path());
    EXPECT_EQ(h.outcome.kind, FileHasher::Outcome::Kind::ReadError);
    EXPECT_TRUE(h.pieces.empty());
    EXPECT_EQ(h.outcome.error.text(), base::os_error(EISDIR).text());
  }
}

}  // namespace
