#pragma once
// The apply step: rebuilds every changed file of the new manifest beside its target as
// "<file>.qxpart" from verified chunks, checks each whole file, and only once all of them are built
// and on the disk swaps them in; then deletes files that left the manifest, writes "installed.json"
// (synced) and removes the chunk store.
//
// Runs on the pool for blocking work; one call per job, after the download. The building of the
// part files may have begun before, beside the download (engine/rebuild.h).
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "engine/installed.h"
#include "engine/manifest.h"
#include "engine/progress.h"
#include "engine/rebuild.h"
#include "engine/scan.h"
#include "platform/game_folder.h"

namespace engine {

// "in-use: <path>: <system error's text>", a plain message: the system error is not kept as a cause.
base::Error in_use_error(const std::filesystem::path& path, base::Error system_error);

// Brings `folder` to `manifest` from what the scan found (and the download added to its sources).
// Every path is reached beneath the folder without following a link: a link where a folder is
// needed is replaced by a real folder, one at a file's place is replaced by the file, and sources
// are read only from inside the folder. Files in `scan.unchanged` are left alone; every other file
// is rebuilt from `scan.sources` (checked against each chunk's hash) and replaced only when all of
// them are built and match their whole-file hashes. Every rebuilt file gets mode 0644 but the
// executable, which gets 0755 whether it was rebuilt or kept (a failure to give it that mode is the
// exe's path caused by the system error). `cancel` is read at the start of each chunk; progress goes to
// `scan.reporter`.
//
// A failure leaves: during assembly, the targets untouched and the part files so far; during the
// renames, the targets before the failing one replaced and the failing and later parts on disk; in
// both cases "installed.json" and the chunk store as they were. A chunk-store file whose bytes do
// not match its name is removed when it is found, so that the next run downloads it again.
//
// `scan.previous_paths`: the file paths of "installed.json" as the scan read it (it may leave out
// those that the new manifest has, or that would leave the folder), or nothing to have the step read
// them from the file before it builds anything. `scan.stamps`: the stamps of unchanged files,
// recorded as they are; every other file is stamped anew.
base::Result<void> apply_install(const platform::GameFolder& folder, const Manifest& manifest,
                                 ScanResult scan, const std::atomic<bool>& cancel);

// The same when the part files are being built already: `rebuild` was made from `manifest`,
// `scan.sources` and `scan.unchanged`, and started. It announces "apply" with `scan.reporter`,
// waits for the parts and goes on as above. The chunk store is removed after "installed.json" is
// written, off the job's path (engine/background_removal.h).
base::Result<void> apply_install(const platform::GameFolder& folder, const Manifest& manifest,
                                 Rebuild& rebuild, ScanResult& scan);

}  // namespace engine
