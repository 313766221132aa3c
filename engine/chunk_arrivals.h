#pragma once
// How the download tells a rebuild that runs beside it (engine/rebuild.h) which chunks it has
// stored, and in which file of its own making. Any thread: the download reports, the rebuild's
// reader waits.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/file_status.h"

namespace engine {

// The chunks that the download stores while a rebuild runs, by their place in the download list.
// Any thread.
class ChunkArrivals {
 public:
  explicit ChunkArrivals(std::size_t count) : stored_(count) {}
  // Chunk `index` of the list was downloaded, checked against its hash and stored by this job in
  // the file it made, which `made` names.
  void stored(std::size_t index, const platform::FileIdentity& made);
  // No more chunks will come: the download ended early, or the rebuild stopped.
  void close();
  // Waits until chunk `index` is stored (the file the download made for it) or none will come any
  // more (nothing).
  std::optional<platform::FileIdentity> wait(std::size_t index);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::optional<platform::FileIdentity>> stored_;
  bool closed_ = false;
};

}  // namespace engine
