#pragma once
// Whether a job fits on the volume of its game folder, worked out before it writes anything.
//
// Nothing that a job frees comes before its peak: an old file goes only as its part replaces it,
// once every part is built, and the chunk store only after the new state is written. So at its peak
// a job holds all it adds, and the need is the sum of it: every chunk it stores, every part file it
// writes (a part that becomes a second name of a stored chunk writes nothing), its note and the new
// "installed.json", the folders it makes and the room its new names take in their folders. A file
// takes whole blocks of the volume; the room for names is reckoned as ext4 lays out its folders,
// which is more than a tmpfs takes for them.
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "engine/leftovers.h"
#include "engine/manifest.h"
#include "engine/rebuild.h"
#include "platform/game_folder.h"

namespace engine {

struct SpaceNeeded {
  std::vector<std::uint64_t> files;  // the length of every file the job writes
  std::uint64_t names = 0;           // bytes of the folder entries it adds
  std::uint64_t folders = 0;         // folders it makes or adds entries to
  // The bytes all of it takes on a volume of `block`-byte blocks, saturating.
  std::uint64_t on_volume(std::uint64_t block) const;
};

// What a job adds that downloads `downloads`, builds `parts`, notes `note` (`note_bytes` long) and
// then records `manifest`.
SpaceNeeded space_needed(const std::vector<Chunk>& downloads, const std::vector<PlannedPart>& parts,
                         const JobNote& note, std::uint64_t note_bytes, const Manifest& manifest);

// No more than "installed.json" of `manifest` can be, whatever its stamps.
std::uint64_t installed_json_bound(const Manifest& manifest);

// Fails when the volume that holds `folder` has fewer bytes available to the user than `needed`
// takes there; the error is the folder's path caused by "не хватает места: нужно {N} байт,
// свободно {M} байт". Removals that this program still runs in the background are waited for
// before a refusal, as they may free enough. A volume whose figures cannot be read is no reason to
// refuse: the job then goes on as it would without the check. Blocks; any thread.
base::Result<void> check_space(const platform::GameFolder& folder, const SpaceNeeded& needed);

}  // namespace engine
