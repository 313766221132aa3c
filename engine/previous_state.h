#pragma once
// "installed.json" as an update's scan reads it: against the new manifest, so that an install that
// has not changed is not held twice. A previous entry identical to the new manifest's entry of the
// same path is kept as that entry's index alone, and the stamps of the new manifest's paths are kept
// by index; the rest (entries that differ, stamps of other paths) is kept as read.
//
// The reading rules and the verdict are those of `read_installed`: a file that it reads as no
// state reads as no state here.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/installed.h"
#include "engine/manifest.h"
#include "platform/game_folder.h"

namespace engine {

// The new manifest's paths, each to the index of its later entry (the one that counts). Holds
// pointers into `files`, which must outlive it.
class PathIndex {
 public:
  static constexpr std::uint32_t NONE = UINT32_MAX;
  explicit PathIndex(const std::vector<FileEntry>& files);
  std::uint32_t find(std::string_view path) const;
  std::size_t size() const { return count_; }

 private:
  const std::vector<FileEntry>& files_;
  std::vector<std::uint32_t> slots_;  // open addressing, NONE where empty
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

struct PreviousState {
  static constexpr std::uint32_t OWN = 1u << 31;
  Manifest header;  // format, version, built, exe; `files` stays empty
  // Per previous entry, in order: the index of the identical new entry, or OWN | its place in
  // `own`.
  std::vector<std::uint32_t> entries;
  std::vector<FileEntry> own;
  // The stamp recorded for each new entry's path, by the index `PathIndex` gives the path.
  std::vector<std::optional<Stamp>> stamps;
  Stamps other_stamps;          // stamps of paths the new manifest lacks
  std::size_t stamp_count = 0;  // distinct paths with a stamp, of either kind

  const FileEntry& entry(std::size_t k, const std::vector<FileEntry>& files) const {
    const std::uint32_t e = entries[k];
    return (e & OWN) != 0 ? own[e & ~OWN] : files[e];
  }
};

// The previous state of `folder` read against the new manifest `files` (indexed by `index`), or
// nothing when "installed.json" is missing, unreadable or broken. Never fails, never reports.
std::optional<PreviousState> read_previous_state(const platform::GameFolder& folder,
                                                 const std::vector<FileEntry>& files, const PathIndex& index);

// Whether two entries are the same in every field.
bool same_entry(const FileEntry& a, const FileEntry& b);

}  // namespace engine
