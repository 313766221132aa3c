#pragma once
// Removing what an install put into a folder, and nothing else.
#include <filesystem>

#include "base/error.h"

namespace engine {

// Removes the files that the installed state of `dir` lists and their part files (`part_path`),
// the part files that a job which never ended noted (engine/leftovers.h), then the folders that
// directly held all these and every folder that job made, once they are empty (deepest first),
// then the state folder, then `dir` when it is empty.
// Listed paths that fail the manifest path rule are skipped: "installed.json" is on disk and may
// name anything. Nothing is reached through a link below `dir`: a link at a listed file's or a
// folder's place is removed as the name it is, and its target is never touched. The one error is "in-use:
// {path}: {system error}" for a listed file that exists and cannot be deleted; the removal stops there.
// Blocks; any thread.
base::Result<void> uninstall_game_files(const std::filesystem::path& dir);

}  // namespace engine
