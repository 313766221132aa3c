#pragma once
// The first half of the apply step: every file of the new manifest that the scan did not find
// unchanged is built beside its target as "<file>.qxpart" from verified chunks and checked whole.
// Nothing here replaces a target; the apply step does that once every part is built.
//
// A rebuild may begin while the download still fetches chunks (`await`): files are built in
// manifest order and a chunk not yet stored is waited for, so that writing the game's files
// overlaps the transfers instead of following them. What the job shows and leaves is still that of
// building after the download: nothing is reported before the job announces "apply" (`announce`),
// and an error is held until the job asks for the result (`wait`), after the download has ended.
//
// Every part is on the disk (engine/part_sync.h) before `wait` hands it over to be renamed.
//
// Threads: one builds (from `start`), one reads and checks chunks ahead of it, one hashes whole
// files, a few sync the finished parts; all are ended by `wait` or by the destructor. One thread,
// the owner, calls the members; `ChunkArrivals` is the only part shared with the download.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "engine/chunk_arrivals.h"
#include "engine/manifest.h"
#include "engine/progress.h"
#include "engine/scan.h"
#include "platform/file_status.h"
#include "platform/game_folder.h"

namespace engine {

// A part file that is complete and has passed its whole-file check.
struct PendingRename {
  std::string part;           // below the folder
  const std::string* target;  // the manifest path
  std::string moved;          // the store file the part is a second name of, if any
};

// A part file that a rebuild will make, and the bytes it will write into it.
struct PlannedPart {
  std::string name;           // below the folder
  std::uint64_t written = 0;  // none for a part that becomes a second name of a stored chunk
};

class Rebuild {
 public:
  // Plans the rebuild of the files of `manifest` not in `unchanged` from `sources`. Part files are
  // named by `part_path`, never with a name that a path of `manifest` or one of `previous_paths`
  // (files of the installed version that the new one lacks, which stay until the renames are done,
  // and may be sources) has. Everything passed in must outlive this object and stay unchanged while
  // it runs.
  Rebuild(const platform::GameFolder& folder, const Manifest& manifest, const ChunkSources& sources,
          const std::unordered_set<std::string_view>& unchanged, const std::atomic<bool>& cancel,
          const std::vector<std::string>* previous_paths = nullptr);
  ~Rebuild();
  Rebuild(const Rebuild&) = delete;
  Rebuild& operator=(const Rebuild&) = delete;

  // Before `start`: the chunks of `list` (the download's, none of which has a source yet) come
  // from the chunk store as `arrivals` reports them. They were checked against their hashes as they
  // arrived, so a store file that is still the one the download made is not hashed again; each
  // file's whole hash still checks every byte. Only such a file may become a part file as it is (a
  // second name, no copy): a store file found there from before this job may be a hard link that
  // someone put in its place, so its bytes are copied.
  void await(const std::vector<Chunk>& list, ChunkArrivals& arrivals);
  // After `await`, before `start`: the part files the building will make, in rebuild order.
  std::vector<PlannedPart> planned_parts() const;
  // Begins building.
  void start();
  // The job's "apply" phase begins: its opening report, one that tells how far the building
  // already is, and from then on a report after each chunk through the throttle. `reporter` stays
  // lent to the rebuild until `wait` returns.
  void announce(ProgressReporter& reporter);
  // The download did not complete: stops the building and removes the part files it made (in the
  // background, engine/background_removal.h), so that the folder holds what the download left, as
  // if the building had waited for it.
  void abandon();
  // The parts built and on the disk, in rebuild order, or the step's error: "cancelled" when
  // `cancel` was set at the start of a chunk, "нет куска <hash>", "кусок <hash> на диске не
  // сошёлся", "<path> собрался не тем", a part file's path caused by the system error (its sync's
  // too), or a system error alone. A store file whose bytes do not match its name is removed when
  // it is found.
  base::Result<std::vector<PendingRename>> wait();

  // The bytes of the files being rebuilt (all their chunks' sizes).
  std::uint64_t total() const { return total_; }
  // No file to rebuild.
  bool empty() const { return files_.empty(); }

 private:
  base::Result<std::vector<PendingRename>> build();
  void add_done(std::uint64_t bytes);
  void stop();

  const platform::GameFolder& folder_;
  const Manifest& manifest_;
  const ChunkSources& sources_;
  const std::atomic<bool>& cancel_;
  std::vector<const FileEntry*> files_;
  std::vector<std::string> parts_;    // the part file of each of `files_`, below the folder
  std::vector<const Chunk*> chunks_;  // of all files, in rebuild order
  std::vector<bool> movable_;         // chunk i alone makes its file and is not needed after it
  std::uint64_t total_ = 0;
  std::size_t largest_ = 0;
  std::unordered_map<Hash, std::size_t> awaited_;  // chunk hash -> place in the download list
  ChunkArrivals* arrivals_ = nullptr;

  std::mutex report_mutex_;  // `done_` and `reporter_`, between the builder and `announce`
  std::uint64_t done_ = 0;
  ProgressReporter* reporter_ = nullptr;
  std::atomic<bool> stop_{false};  // the owner gave up on the result
  base::Result<std::vector<PendingRename>> result_;
  std::vector<std::string> made_;  // the part files made, below the folder
  std::thread builder_;
};

}  // namespace engine
