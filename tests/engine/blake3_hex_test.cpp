/*
 * Checks the engine's BLAKE3 hex digests against fixed expected strings and against the b3sum tool
 * run on the same bytes. Test data is written into a temporary directory, b3sum hashes all the
 * files in one call keyed by path, and each result is compared with engine::blake3_hex on the
 * in-memory copy. One test also cuts a buffer with the chunker and checks both each piece's
 * one-shot digest and the streaming Blake3Hasher fed the pieces in order.
 */
#include "engine/blake3_hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/chunker.h"
#include "tests/support/b3sum.h"
#include "tests/support/random_bytes.h"
#include "tests/support/test_support.h"

namespace {

namespace ts = testing_support;

// Views the string's bytes without copying, so the span is valid only while s's storage lives.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Blake3Hex, EmptyInputGivesTheKnownDigest) {
  EXPECT_EQ(engine::blake3_hex({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Sizes around BLAKE3's block (64), chunk (1024) and SIMD batch boundaries.
TEST(Blake3Hex, AgreesWithB3sumAcrossSizes) {
  ts::TempDir dir;
  std::vector<std::filesystem::path> files;
  std::vector<std::string> contents;
  for (std::size_t size :
       {0u, 1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 4096u, 16385u, 65536u, (1u << 20) + 1, 3u << 20}) {
    files.push_back(dir / ("s" + std::to_string(size)));
    // Seeding with size + 1 gives each size its own bytes, so no two files share content.
    contents.push_back(ts::pseudo_random_bytes(size, size + 1));
    ts::write_file(files.back(), contents.back());
  }
  // The map is keyed by each path's string form, which the lookups below must match exactly.
  const auto peer = ts::b3sum(files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string ours = engine::blake3_hex(as_bytes(contents[i]));
    EXPECT_EQ(ours, peer.at(files[i].string())) << files[i];
    // A 32-byte digest gives 64 characters, and these must all be lowercase hex.
    EXPECT_EQ(ours.size(), 64u);
    EXPECT_EQ(ours.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// Every piece the chunker cuts from a file hashes as b3sum hashes that piece written out alone, and
// the streaming hasher fed the pieces gives b3sum's digest of the whole file.
TEST(Blake3Hex, AgreesWithB3sumOnEveryPieceOfAFile) {
  ts::TempDir dir;
  // A long run of one repeated byte sits between random stretches, so cuts fall in both varied and
  // uniform data.
  const std::string data =
      ts::pseudo_random_bytes(600000, 99) + std::string(150000, 'z') + ts::pseudo_random_bytes(90001, 98);
  const auto whole = dir / "whole";
  ts::write_file(whole, data);
  const auto params = engine::chunker_params(4096, 16384, 65535);
  ASSERT_TRUE(params.has_value());
  const auto ranges = engine::cut_buffer(as_bytes(data), *params);
  // More than ten pieces makes the streaming check span many update calls.
  ASSERT_GT(ranges.size(), 10u);

  std::vector<std::filesystem::path> files = {whole};
  // Slot 0 belongs to the whole file and is filled after the loop from the streaming hasher.
  std::vector<std::string> ours = {""};
  engine::Blake3Hasher hasher;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const std::string piece = data.substr(ranges[i].offset, ranges[i].length);
    files.push_back(dir / ("piece" + std::to_string(i)));
    ts::write_file(files.back(), piece);
    ours.push_back(engine::blake3_hex(as_bytes(piece)));
    hasher.update(as_bytes(piece));
  }
  ours[0] = hasher.finish_hex();
  const auto peer = ts::b3sum(files);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(ours[i], peer.at(files[i].string())) << files[i];

  // After reset the hasher must act as fresh and give the empty-input digest.
  hasher.reset();
  EXPECT_EQ(hasher.finish_hex(), engine::blake3_hex({}));
}

TEST(Blake3Hex, FirstReferencePieceMatchesB3sumAndTheKnownDigest) {
  ts::TempDir dir;
  const std::string image = ts::read_file(ts::source_file("engine/fixtures/SekienAkashita.jpg"));
  const auto piece = dir / "first";
  ts::write_file(piece, image.substr(0, 21325));
  const std::string known = "261930e84e14c240210ae8c459acc4bb85dd52f1b91c868f2106dbc1ceb3acca";
  EXPECT_EQ(ts::b3sum({piece}).at(piece.string()), known);
  EXPECT_EQ(engine::blake3_hex(as_bytes(image).first(21325)), known);
}

}  // namespace
