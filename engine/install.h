#pragma once
// The body of every install, update and repair job: fetch and verify the manifest, make the state
// folder and the chunk store, scan, download what is missing, apply.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/progress.h"
#include "net/http.h"

namespace engine {

// Brings `dir` to the manifest that the feed at `feed_url` (ending in "/") publishes, verified with
// the Ed25519 key `public_key_text` (the caller's: the build's key, or a test's own), and gives that
// manifest's `version`. `cancel` is the job's stop request, read at every checkpoint of every
// phase; progress goes to `callback`. Blocks for the whole job; run it on a task's thread.
//
// Before it stores a chunk or builds a part, the job works out what it will hold at its peak and
// ends when the folder's volume has less room (engine/space_needed.h). A job that does not succeed
// keeps only what a later one can use: the state folder, the chunk store and every chunk stored so
// far, from which the next job resumes; its part files, its partial chunks and the folders it made
// for new files go, and what a killed job left goes as the next job starts (engine/leftovers.h).
// A failed manifest fetch leaves the disk untouched. The files are built while the chunks
// download; the folder after a job whose download does not complete is as if the building had
// waited for the download.
// Errors are chains: the feed's or the manifest check's error unchanged; "cancelled"; the install
// folder caused by the system error when the state folder cannot be made; the install folder
// caused by "не хватает места: нужно N байт, свободно M байт"; the scan's, the download's or the
// apply step's error.
base::Result<std::string> install_game(const std::string& feed_url, const std::filesystem::path& dir,
                                       bool repair, std::shared_ptr<const ProgressCallback> callback,
                                       std::shared_ptr<const std::atomic<bool>> cancel,
                                       const net::HttpClient& client, std::string_view public_key_text);

}  // namespace engine
