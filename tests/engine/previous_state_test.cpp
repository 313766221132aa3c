/*
 * Tests two things. PathIndex maps each path to the place of its later entry in a manifest.
 * read_previous_state reads the installed record against a new manifest: each old entry that
 * equals the entry that counts for its path is kept as that place, and every other entry is kept
 * as an own copy. Stamps are laid out by place in the new manifest, and stamps for paths the new
 * manifest lacks are kept aside.
 */
#include "engine/previous_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace ts = testing_support;
using engine::FileEntry;
using engine::PreviousState;
using engine::Stamp;

const std::string H1(64, '1'), H2(64, '2'), H3(64, '3');

TEST(PathIndex, TheLaterEntryOfAPathCounts) {
  std::vector<FileEntry> files;
  // 100 entries over 60 paths: f0 to f39 appear twice, at i and i + 60, and f40 to f59 appear
  // once.
  for (int i = 0; i < 100; ++i) files.push_back({"f" + std::to_string(i % 60), 0, "", {}});
  const engine::PathIndex index(files);
  EXPECT_EQ(index.size(), 60u);
  // For example, f5 sits at 5 and 65 and maps to 65, while f45 sits only at 45.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(index.find("f" + std::to_string(i)), i < 40 ? i + 60u : i) << i;
  EXPECT_EQ(index.find("f60"), engine::PathIndex::NONE);
  EXPECT_EQ(index.find(""), engine::PathIndex::NONE);
  EXPECT_EQ(engine::PathIndex({}).find("f0"), engine::PathIndex::NONE);
}

// An entry identical to the new one of its path is held as that entry's place; anything else as
// read, and the stamps of the new paths by place.
TEST(PreviousState, HoldsOnlyWhatDiffersFromTheNewManifest) {
  // The new manifest. "twice" is given twice, so its entry at place 3 is the one that counts.
  const std::vector<FileEntry> next = {
      {"same", 3, H1, {{H2, 3, 2}}},  {"changed", 4, H1, {{H1, 4, 4}}}, {"twice", 1, H3, {{H3, 1, 1}}},
      {"twice", 2, H2, {{H2, 2, 1}}}, {"packed", 3, H1, {{H2, 3, 2}}},
  };
  engine::Installed before;
  before.manifest = {1, "1.0", "b", "same", {}};
  before.manifest.files = {
      next[0],                           // identical
      {"changed", 4, H2, {{H1, 4, 4}}},  // another whole-file hash
      next[2],                           // identical to an earlier entry of a path given twice
      next[3],                           // identical to the one that counts
      {"packed", 3, H1, {{H2, 3, 3}}},   // another packed size
      {"gone", 5, H3, {{H3, 5, 5}}},     // the new manifest lacks it
      {"same", 3, H1, {{H2, 3, 2}}},     // given twice, also identical
  };
  // "stray" is in neither manifest, yet its stamp is still kept in other_stamps.
  before.stamps = {{"same", {3, 30}}, {"twice", {2, 20}}, {"gone", {5, 50}}, {"stray", {1, 10}}};
  ts::TempDir dir;
  std::filesystem::create_directories(dir / ".tarvessin");
  ASSERT_TRUE(engine::write_installed(dir.path(), before));
  auto folder = platform::GameFolder::open(dir.path());
  ASSERT_TRUE(folder);

  const engine::PathIndex index(next);
  const auto state = engine::read_previous_state(*folder, next, index);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->header.version, "1.0");
  EXPECT_EQ(state->header.exe, "same");
  EXPECT_TRUE(state->header.files.empty());
  const std::uint32_t OWN = PreviousState::OWN;
  // Place 2 of before equals next[2], but "twice" counts at 3, so it is stored as its own entry.
  // Place 6 matches next[0] like place 0 does. That gives four own entries: changed, twice, packed
  // and gone.
  EXPECT_EQ(state->entries, (std::vector<std::uint32_t>{0, OWN | 0, OWN | 1, 3, OWN | 2, OWN | 3, 0}));
  ASSERT_EQ(state->own.size(), 4u);
  for (std::size_t k = 0; k < before.manifest.files.size(); ++k)
    EXPECT_TRUE(engine::same_entry(state->entry(k, next), before.manifest.files[k])) << k;
  ASSERT_EQ(state->stamps.size(), next.size());
  EXPECT_EQ(state->stamps[0], (Stamp{3, 30}));
  EXPECT_FALSE(state->stamps[1]);
  EXPECT_FALSE(state->stamps[2]);  // a path's stamp goes with the entry that counts
  EXPECT_EQ(state->stamps[3], (Stamp{2, 20}));
  EXPECT_FALSE(state->stamps[4]);
  EXPECT_EQ(state->other_stamps, (engine::Stamps{{"gone", {5, 50}}, {"stray", {1, 10}}}));
  // Counts every stamp read, both those placed by path and those held aside.
  EXPECT_EQ(state->stamp_count, 4u);
}

// The JSON gives "a" and "b" twice each, and the reader keeps the last value of each key.
TEST(PreviousState, ALaterStampOfAPathReplacesTheEarlierOne) {
  const std::vector<FileEntry> next = {{"a", 0, H1, {}}};
  ts::TempDir dir;
  ts::write_file(dir / ".tarvessin/installed.json",
                 R"({"manifest":{"format":1,"version":"v","built":"b","exe":"a","files":[]},"stamps":{)"
                 R"("a":{"size":1,"modified":1},"b":{"size":2,"modified":2},"a":{"size":3,"modified":3},)"
                 R"("b":{"size":4,"modified":4}}})");
  auto folder = platform::GameFolder::open(dir.path());
  ASSERT_TRUE(folder);
  const auto state = engine::read_previous_state(*folder, next, engine::PathIndex(next));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->stamps[0], (Stamp{3, 3}));
  EXPECT_EQ(state->other_stamps, (engine::Stamps{{"b", {4, 4}}}));
  // Two distinct paths remain after the repeats are merged.
  EXPECT_EQ(state->stamp_count, 2u);
  // The record's manifest lists no files, so no entries are held.
  EXPECT_TRUE(state->entries.empty());
}

}  // namespace
