#include "engine/stamp_prefetch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/installed.h"
#include "engine/manifest_path.h"
#include "tests/engine/content_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(StampPrefetch, GivesTheTrustPassesStampForEveryKindOfPathInOrder) {
  // Enough files for the helper threads to start, with every kind of path mixed in: the stamps
  // must be those the trust pass would take itself, in the order of the files given.
  TempDir tmp;
  const fs::path dir = tmp / "game";
  testing_support::write_file(tmp / "outside", "outside");
  std::vector<std::string> paths;
  for (int i = 0; i < 1500; ++i) {
    const std::string p = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    if (i % 3 != 0) testing_support::write_file(dir / p, std::string(static_cast<std::size_t>(i), 'x'));
    paths.push_back(p);  // every third is missing
  }
  fs::create_symlink(dir / "d1/f1", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directories(dir / "folder");
  for (const std::string p : {"link", "dangling", "folder", "../outside", "d1/../d1/f1", "/etc/hostname"})
    paths.insert(paths.begin() + static_cast<long>(paths.size() / 2), p);

  std::vector<engine::FileEntry> entries(paths.size());
  std::vector<const engine::FileEntry*> files;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    entries[i].path = paths[i];
    files.push_back(&entries[i]);
  }
  const platform::GameFolder folder = content_fixture::game_folder(dir);
  engine::StampPrefetch prefetch(folder, files);
  const std::vector<std::optional<engine::Stamp>>& got = prefetch.wait();
  ASSERT_EQ(got.size(), files.size());
  std::size_t present = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const std::optional<engine::Stamp> own =
        engine::is_safe_manifest_path(paths[i]) ? engine::stamp_at(folder, paths[i]) : std::nullopt;
    EXPECT_EQ(got[i], own);
    present += got[i].has_value();
  }
  EXPECT_GT(present, 1000u);
  // Neither a link nor anything outside the folder has a stamp: the apply step puts a real file there.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (paths[i] == "link" || paths[i] == "dangling" || paths[i] == "../outside" ||
        paths[i] == "/etc/hostname") {
      EXPECT_FALSE(got[i].has_value()) << paths[i];
    }
  }
}

}  // namespace
