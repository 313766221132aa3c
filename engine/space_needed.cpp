#include "engine/space_needed.h"

#include <algorithm>
#include <format>
#include <string_view>
#include <unordered_set>

#include "base/json.h"
#include "base/saturating.h"
#include "engine/background_removal.h"
#include "platform/volume.h"

namespace engine {

namespace {

using base::add_saturating;

std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::uint64_t round_up(std::uint64_t n, std::uint64_t block) {
  const std::uint64_t whole = n / block + (n % block != 0);
  return mul_saturating(whole, block);
}

// The room a name takes in an ext4 folder: an 8-byte header and the name, in 4-byte steps.
std::uint64_t entry_bytes(std::string_view name) {
  return (8 + name.size() + 3) & ~std::uint64_t{3};
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::uint64_t digits(std::uint64_t n) {
  std::uint64_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

std::uint64_t quoted_bytes(std::string_view text) {
  return json::quote(text).size();
}

std::uint64_t quoted_hash_bytes(const Hash& h) {
  // A hash that is not a digest may hold anything; six bytes each is the most an escape takes.
  return h.is_digest() ? 66 : 6 * static_cast<std::uint64_t>(h.text_size()) + 2;
}

// A file of this many bytes on ext4 may need a block of its own for its extent tree: its inode
// holds four extents, each at most 128 MiB.
constexpr std::uint64_t EXTENT_TREE_SPAN = 512u << 20;

}  // namespace

std::uint64_t SpaceNeeded::on_volume(std::uint64_t block) const {
  block = std::max<std::uint64_t>(block, 1);
  std::uint64_t total = 0;
  for (const std::uint64_t n : files)
    total = add_saturating(add_saturating(total, round_up(n, block)),
                           mul_saturating(n / EXTENT_TREE_SPAN, block));
  total = add_saturating(total, round_up(names, block));
  return add_saturating(total, mul_saturating(folders, block));
}

std::uint64_t installed_json_bound(const Manifest& manifest) {
  // As `write_manifest` and the stamps' writer lay it out, each number at its longest but the
  // sizes, which are known.
  std::uint64_t n =
      128 + quoted_bytes(manifest.version) + quoted_bytes(manifest.built) + quoted_bytes(manifest.exe);
  for (const FileEntry& f : manifest.files) {
    const std::uint64_t path = quoted_bytes(f.path);
    // {"path":P,"size":N,"hash":H,"chunks":[...]}, and its stamp P:{"size":N,"modified":T}
    n = add_saturating(n, 48 + 2 * path + digits(f.size) + quoted_hash_bytes(f.hash) + 20 + 39 + 24);
    for (const Chunk& c : f.chunks)
      // {"hash":H,"size":N,"packed":N},
      n = add_saturating(n, 28 + quoted_hash_bytes(c.hash) + digits(c.size) + digits(c.packed));
  }
  return n;
}

SpaceNeeded space_needed(const std::vector<Chunk>& downloads, const std::vector<PlannedPart>& parts,
                         const JobNote& note, std::uint64_t note_bytes, const Manifest& manifest) {
  SpaceNeeded need;
  need.files.reserve(downloads.size() + parts.size() + 2);
  // A chunk is written as "<hash>.tmp" and renamed to "<hash>"; the folder may keep room for both.
  const std::uint64_t chunk_names =
      entry_bytes(std::string(64, '0') + ".tmp") + entry_bytes(std::string(64, '0'));
  for (const Chunk& c : downloads) {
    need.files.push_back(c.size);
    need.names = add_saturating(need.names, chunk_names);
  }
  // A part's name, and its target's where the target is new: the rename takes the entry anew.
  std::unordered_set<std::string_view> holders;
  for (const PlannedPart& p : parts) {
    if (p.written > 0) need.files.push_back(p.written);
    need.names = add_saturating(need.names, 2 * entry_bytes(last_component(p.name)));
    const std::size_t slash = p.name.rfind('/');
    holders.insert(slash == std::string::npos ? std::string_view()
                                              : std::string_view(p.name).substr(0, slash));
  }
  for (const std::string& f : note.folders)
    need.names = add_saturating(need.names, entry_bytes(last_component(f)));
  if (note_bytes > 0) need.files.push_back(note_bytes);
  need.files.push_back(installed_json_bound(manifest));
  // The note's and the record's own names and temporary names.
  need.names = add_saturating(need.names, 4 * entry_bytes("installed.json.tmp"));
  // A block of entries for each folder made, and one more for each folder that gets new names
  // (the parts' folders, the chunk store and the state folder), whose last block may be full.
  need.folders = note.folders.size() + holders.size() + 2;
  return need;
}

base::Result<void> check_space(const platform::GameFolder& folder, const SpaceNeeded& needed) {
  auto space = platform::volume_space(folder.path());
  if (!space) return {};
  std::uint64_t need = needed.on_volume(space->cluster);
  if (space->available >= need) return {};
  // What this program still deletes in the background (a failed job's parts, a finished job's
  // chunk store) is free space on its way.
  wait_for_background_removals();
  space = platform::volume_space(folder.path());
  if (!space) return {};
  need = needed.on_volume(space->cluster);
  if (space->available >= need) return {};
  return base::fail(
      base::Error(std::format("не хватает места: нужно {} байт, свободно {} байт", need, space->available))
          .wrap(folder.path().string()));
}

}  // namespace engine
