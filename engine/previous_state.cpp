/*
 * Reads "installed.json" against the new manifest. `PathIndex` maps each new path to the index of
 * its last entry. The reading's sinks use it to keep each previous entry as that index when
 * identical, or as a moved copy in `own`. Stamps are kept by index, or by path for paths the new
 * manifest lacks. `read_previous_state` sizes `stamps` to the new files before the reading,
 * because the stamps sink writes into it by index.
 */
#include "engine/previous_state.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <string>

#include "engine/manifest_json.h"

namespace engine {

PathIndex::PathIndex(const std::vector<FileEntry>& files) : files_(files) {
  // At most half full, so that a lookup of a path that is not there ends soon.
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, files.size() * 2));
  slots_.assign(size, NONE);
  mask_ = size - 1;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].path;
    // Linear probing from the hash. The table has more slots than files, so an empty slot is
    // always found and the loop ends.
    for (std::size_t at = std::hash<std::string_view>{}(path)&mask_;; at = (at + 1) & mask_) {
      std::uint32_t& slot = slots_[at];
      if (slot == NONE) {
        slot = static_cast<std::uint32_t>(i);
        ++count_;
        break;
      }
      // A repeated path takes over the slot without raising `count_`, so `count_` is the number of
      // distinct paths.
      if (files[slot].path == path) {
        slot = static_cast<std::uint32_t>(i);  // the later entry counts
        break;
      }
    }
  }
}

// Returns NONE once the probe reaches an empty slot; it ends for the same reason as the building.
std::uint32_t PathIndex::find(std::string_view path) const {
  for (std::size_t at = std::hash<std::string_view>{}(path)&mask_;; at = (at + 1) & mask_) {
    const std::uint32_t slot = slots_[at];
    if (slot == NONE || files_[slot].path == path) return slot;
  }
}

// Chunk lists must have equal lengths, which the four-iterator `std::equal` checks, and match pair
// by pair in size, packed and hash.
bool same_entry(const FileEntry& a, const FileEntry& b) {
  return a.path == b.path && a.size == b.size && a.hash == b.hash &&
         std::equal(a.chunks.begin(), a.chunks.end(), b.chunks.begin(), b.chunks.end(),
                    [](const Chunk& x, const Chunk& y) {
                      return x.size == y.size && x.packed == y.packed && x.hash == y.hash;
                    });
}

namespace {

// Each previous entry against the new entry of its path: an identical one is kept as its index.
class Entries final : public FileEntryConsumer {
 public:
  Entries(PreviousState& out, const std::vector<FileEntry>& files, const PathIndex& index)
      : out_(out), files_(files), index_(index) {}
  // Both lists are cleared so that a second reading of the text starts anew rather than appending.
  void start() override {
    out_.entries.clear();
    out_.own.clear();
  }
  void take(FileEntry& entry) override {
    const std::uint32_t at = index_.find(entry.path);
    if (at != PathIndex::NONE && same_entry(entry, files_[at])) {
      out_.entries.push_back(at);
      return;
    }
    // The high bit marks a place in `own`: the third entry kept there is stored as OWN | 2. Only
    // these entries are moved from.
    out_.entries.push_back(PreviousState::OWN | static_cast<std::uint32_t>(out_.own.size()));
    out_.own.push_back(std::move(entry));
  }

 private:
  PreviousState& out_;
  const std::vector<FileEntry>& files_;
  const PathIndex& index_;
};

// Path -> stamp, a later entry for the same path replacing the earlier one.
class StampsSink final : public json::Sink {
 public:
  StampsSink(PreviousState& out, const PathIndex& index) : out_(out), index_(index) {}
  base::Result<void> scalar(json::Value& v) override {
    return std::unexpected(json::invalid_type(v, "a map"));
  }
  bool begin(json::Kind kind) override {
    if (kind != json::Kind::Object) return false;
    // Empties every by-index stamp but keeps the size, so `stamps` still has one slot per new
    // entry.
    out_.stamps.assign(out_.stamps.size(), std::nullopt);
    out_.other_stamps.clear();
    out_.stamp_count = 0;
    return true;
  }
  // A key seen twice counts once in `stamp_count`; the later value replaces the earlier one
  // through `emplace`.
  json::Sink* member(const std::string& key) override {
    Stamp* into = nullptr;
    if (const std::uint32_t at = index_.find(key); at != PathIndex::NONE) {
      std::optional<Stamp>& s = out_.stamps[at];
      if (!s) ++out_.stamp_count;
      into = &s.emplace();
    } else {
      const auto [it, added] = out_.other_stamps.try_emplace(key);
      if (added) ++out_.stamp_count;
      into = &it->second;
    }
    // One `StampSink` is reused, aimed at each member's target in turn.
    stamp_.aim(into);
    return &stamp_;
  }
  base::Result<void> end(const json::Value& at) override {
    if (at.kind != json::Kind::Object) return std::unexpected(json::invalid_type(at, "a map"));
    return {};
  }

 private:
  PreviousState& out_;
  const PathIndex& index_;
  StampSink stamp_;
};

class PreviousSink final : public json::RecordSink<PreviousState> {
 public:
  PreviousSink(PreviousState& out, const std::vector<FileEntry>& files, const PathIndex& index)
      : RecordSink("Installed", INSTALLED_FIELDS), entries_(out, files, index), stamps_(out, index) {}

 private:
  json::Sink* field(std::size_t i, PreviousState& rec) override {
    // Field 0 is the manifest, read with its entries handed to `entries_`; every other field goes
    // to the stamps sink.
    if (i == 0) return &manifest_.aim(&rec.header, entries_);
    return &stamps_;
  }
  ManifestSink manifest_;
  Entries entries_;
  StampsSink stamps_;
};

}  // namespace

std::optional<PreviousState> read_previous_state(const platform::GameFolder& folder,
                                                 const std::vector<FileEntry>& files,
                                                 const PathIndex& index) {
  PreviousState state;
  // Sized before the reading, since `StampsSink` indexes `stamps` by the positions that
  // `PathIndex` returns.
  state.stamps.resize(files.size());
  PreviousSink sink(state, files, index);
  sink.aim(&state);
  // The one sink serves the reading whatever size is passed in. A failed reading gives no state
  // rather than a partly filled one.
  if (!read_installed_into(folder, [&](std::size_t) -> json::Sink& { return sink; })) return std::nullopt;
  return state;
}

}  // namespace engine
