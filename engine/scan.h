#pragma once
// The scan of an install folder: where on this machine each chunk of the new manifest already lies,
// and which files already hold their new content. Writes nothing and changes nothing on disk.
//
// Runs on the pool for blocking work; one call per job. Besides the calling thread it uses up to
// three threads of its own that read the new files' metadata while "installed.json" is read, ended
// before the trust pass, and while it hashes one that reads and a pool of two to seven that cut and
// hash (by the cores and the bytes to read), started at the first file it has to read and ended
// before it returns.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "engine/installed.h"
#include "engine/manifest.h"
#include "engine/progress.h"
#include "platform/game_folder.h"

namespace engine {

// One place where a chunk's bytes lie. No length: the manifest's `Chunk` gives it at the time of
// use, and the apply step checks the bytes against the chunk's hash before it uses them.
// The path is kept as its text: an update records one source per chunk of the game, and a
// `std::filesystem::path` holds each of its components besides.
struct ChunkSource {
  enum class Kind { Stored, InFile };
  Kind kind = Kind::Stored;
  std::string path;          // a chunk-store file, or a file of the install folder
  std::uint64_t offset = 0;  // InFile: where the chunk begins in `path`

  static ChunkSource stored(std::string p) { return {Kind::Stored, std::move(p), 0}; }
  static ChunkSource in_file(std::string p, std::uint64_t at) { return {Kind::InFile, std::move(p), at}; }
  bool operator==(const ChunkSource&) const = default;
};

using ChunkSources = std::unordered_map<Hash, ChunkSource>;  // chunk hash -> first source found

struct ScanResult {
  ChunkSources sources;
  std::unordered_set<std::string> unchanged;  // manifest paths whose file already has the new hash
  ProgressReporter reporter;                  // handed back with its throttle state
  // Update mode: the file paths of the previous "installed.json" that the new manifest lacks and
  // that stay inside the folder (none when there was no previous state), so that the apply step
  // deletes the files that left the manifest without reading the file again. Nothing in repair
  // mode, which does not read it.
  std::optional<std::vector<std::string>> previous_paths;
  // The stamp of each unchanged file as the scan found it, so that the apply step, which records
  // them, need not ask again. A file changed after that reads as changed to the next job.
  Stamps stamps;
  // Update mode: "installed.json" already records what the apply step would write, except perhaps
  // the manifest's own fields below: its file list equals the new one entry for entry, every file
  // was trusted by its unchanged stamp, and it holds a stamp for each of them and no other.
  bool recorded_files_current = false;
  // The recorded manifest's own fields (its files left empty), beside `recorded_files_current`.
  Manifest recorded_header;
};

// The scan of `dir` for the new manifest's `files`. In update mode (`repair` false) a file whose
// stamp matches "installed.json" is trusted and never opened; a repair reads every file that exists.
// Sources are recorded first from the chunk store, then from trusted files, then from hashed files;
// the first source of a hash stays. `cancel` is read after each hashed piece and after the last file.
//
// Errors: a file that cannot be opened gives the system error alone; a failed read gives
// "ввод-вывод: <error>" caused by the error; a cancel noticed after a piece gives
// "ввод-вывод: cancelled" caused by "cancelled", one noticed after the last file plain "cancelled".
// Paths read back from "installed.json" that break the manifest path rule are skipped. Every file
// is reached beneath `folder` without following a link: a link, or a path through one, counts as
// absent, so the apply step puts a real file there.
// `previous`, in update mode: the reading of "installed.json" of `dir` that the caller started
// earlier; without it the scan reads the file itself.
base::Result<ScanResult> scan_install_dir(const platform::GameFolder& folder,
                                          const std::vector<FileEntry>& files, bool repair,
                                          const std::atomic<bool>& cancel, ProgressReporter reporter,
                                          InstalledReader* previous = nullptr);

}  // namespace engine
