/*
 * Takes the stamps of the given entries in runs of BLOCK files drawn from a shared counter, on
 * helper threads the constructor starts and on the caller in `wait`, which then joins the helpers
 * and returns the stamps by index.
 */
#include "engine/stamp_prefetch.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>

#include "engine/manifest_path.h"

namespace engine {

StampPrefetch::StampPrefetch(const platform::GameFolder& folder, const std::vector<const FileEntry*>& files)
    : folder_(folder), files_(files), stamps_(files.size()) {
  try {
    // A helper starts only while a run is left beyond the caller's: with 600 files, i=0 (256<600)
    // and i=1 (512<600) start two, and i=2 (768) stops.
    for (std::size_t i = 0; i < THREADS && (i + 1) * BLOCK < files.size(); ++i)
      threads_.emplace_back([this] { take_all(); });
  } catch (const std::system_error&) {
    // Fewer threads, or none: the calling thread takes what is left in `wait`.
  }
}

StampPrefetch::~StampPrefetch() {
  // Moves the counter past any file count so that helpers stop after their current run; half of
  // SIZE_MAX leaves room for later fetch_adds without wrapping.
  next_.store(SIZE_MAX / 2);
  join();
}

const std::vector<std::optional<Stamp>>& StampPrefetch::wait() {
  take_all();
  join();
  return stamps_;
}

void StampPrefetch::take_all() {
  platform::GameFolder::StatusReader reader(folder_);
  for (;;) {
    const std::size_t from = next_.fetch_add(BLOCK);
    if (from >= files_.size()) return;
    const std::size_t to = std::min(files_.size(), from + BLOCK);
    for (std::size_t i = from; i < to; ++i) {
      const std::string& path = files_[i]->path;
      // A path that breaks the manifest path rule keeps no stamp and reads as absent.
      if (is_safe_manifest_path(path)) stamps_[i] = stamp_at(reader, path);
    }
  }
}

void StampPrefetch::join() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace engine
