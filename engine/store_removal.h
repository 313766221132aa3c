#pragma once
// Removing the chunk store once a job no longer needs it. On a disk mounted with online discard,
// deleting a file whose blocks reached the disk waits until the device has dropped them, and for a
// large game's store that takes longer than writing the game did. So the store is renamed out of
// the way (after which the folder has no chunk store, as if it were removed) and deleted by a
// thread in the background, which the job does not wait for.
//
// Any thread. The background thread finishes what it was given before the program ends; what a
// killed program leaves under the state folder is deleted with the next store removal there, or
// with the game's uninstall.
#include "platform/game_folder.h"

namespace engine {

// The chunk store of `folder` is gone from its place when this returns (or could not be moved, and
// stays: failures are ignored); its files are deleted in the background. Earlier stores of this
// folder left half-deleted by a killed program go with it.
void remove_chunk_store(const platform::GameFolder& folder);

// Returns once every removal handed over so far has finished: for the uninstall, which removes
// the whole state folder, and for tests and benchmarks that look at the disk afterwards.
void wait_for_store_removals();

}  // namespace engine
