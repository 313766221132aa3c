// The figures behind the space check (the check itself runs on real small volumes in space_test).
#include "engine/space_needed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/installed.h"
#include "tests/engine/content_fixture.h"

namespace {

using content_fixture::Content;
using content_fixture::random_bytes;

// Each case is a SpaceNeeded aggregate, read here as file sizes, then summed name bytes, then a
// folder count, with a block size and the bytes expected. For example, {4097, 1} at 4096 rounds
// 4097 up to 8192 and 1 up to 4096, which makes 3 blocks. Names of 4097 bytes in all take 2
// blocks. A file of 512 MiB + 1 byte takes 512 MiB + 4096, plus one more block for its extents.
TEST(SpaceNeeded, EveryFileTakesWholeBlocksAndTheNamesAndFoldersTheirs) {
  struct Case {
    const char* name;
    engine::SpaceNeeded need;
    std::uint64_t block;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"nothing", {}, 4096, 0},
      {"an empty file takes no block", {{0}, 0, 0}, 4096, 0},
      {"a byte takes a block", {{1}, 0, 0}, 4096, 4096},
      {"a block is a block", {{4096}, 0, 0}, 4096, 4096},
      {"one byte more takes two", {{4097, 1}, 0, 0}, 4096, 3 * 4096},
      {"names are summed, then rounded", {{}, 4097, 0}, 4096, 2 * 4096},
      {"a block for each folder", {{}, 0, 3}, 1024, 3 * 1024},
      {"a file past 512 MiB may need a block for its extents",
       {{(512ull << 20) + 1}, 0, 0},
       4096,
       (512ull << 20) + 4096 + 4096},
      {"a figure too large for 64 bits saturates", {{UINT64_MAX, UINT64_MAX}, 0, 0}, 4096, UINT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(c.need.on_volume(c.block), c.bytes) << c.name;
}

// The bound must cover the longest text the state file can take. The names hold quotes, a
// backslash, a tab and Cyrillic, and there are fifty short names besides. One chunk has a hash
// that is not a digest, and every stamp has its largest figures.
TEST(SpaceNeeded, TheBoundOfTheStateFileIsNeverBelowTheFileItself) {
  std::vector<Content> files = {{"game.bin", random_bytes(9 << 20, 1)},
                                {"data/a \"quoted\" name\\with\tcontrol.pak", random_bytes(3 << 20, 2)},
                                {"empty", ""},
                                {"данные/файл.pak", "x"}};
  for (int i = 0; i < 50; ++i) files.push_back({"many/" + std::to_string(i), std::string(i, 'a')});
  engine::Manifest m = content_fixture::manifest_of(files, "1.0 \"beta\"", "game.bin");
  // A hash that is not a digest is kept as it was written, escapes and all.
  m.files[2].chunks.push_back({"\x01\x02 not a digest", 0, 0});
  // Every stamp at its longest.
  engine::Stamps stamps;
  for (const auto& f : m.files) stamps[f.path] = {UINT64_MAX, ~engine::Nanoseconds128{0} >> 1};
  const std::uint64_t actual = engine::installed_json_text(m, stamps).size();
  const std::uint64_t bound = engine::installed_json_bound(m);
  EXPECT_GE(bound, actual);
  // At most a quarter above: for an actual 8000 bytes, the bound must lie between 8000 and 10000.
  EXPECT_LE(bound, actual + actual / 4) << "a bound far above the file asks for room nobody needs";
}

}  // namespace
