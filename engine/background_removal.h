#pragma once
// Deleting what a job no longer needs without making the job wait for it. On a disk mounted with
// online discard, deleting a file whose blocks reached the disk waits until the device has dropped
// them; for a large game's chunk store that takes longer than writing the game did. So what is to
// go is first renamed into a fresh folder beneath the state folder (one quick step, after which its
// names are free for the next job) and that folder is deleted by a thread in the background.
//
// Any thread. The background thread finishes what it was given before the program ends; what a
// killed program leaves beneath the state folder goes with the next removal in that game folder,
// or with the game's uninstall.
#include <string>
#include <vector>

#include "platform/game_folder.h"

namespace engine {

// The chunk store of `folder` is gone from its place when this returns (or could not be moved and
// stays: failures are ignored). Its files whose bytes are still only in memory are deleted at
// once, which costs the disk nothing; the others in the background.
void remove_chunk_store(const platform::GameFolder& folder);

// The same for files below `folder` (paths as the folder takes them). A file that cannot be moved
// is deleted at once; one that is not there is no matter.
void remove_files(const platform::GameFolder& folder, const std::vector<std::string>& paths);

// Returns once every removal handed over so far has finished: for tests and benchmarks that look
// at the disk afterwards, and for the program's end.
void wait_for_background_removals();

}  // namespace engine
