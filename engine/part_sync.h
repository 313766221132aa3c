#pragma once
// Part files reach the disk before the first of them is renamed over its target. Without that, a
// power cut soon after the swap can leave a target under its new name that is empty or holds zeros,
// while "installed.json" (written and synced after the renames) names the new version and its
// stamps (size and time) trust the broken file.
//
// Each part is synced on its own (its data and size, not the whole file system) as soon as it is
// complete, on threads beside the building, so that the waits for the disk overlap the building of
// the next files. Syncing the whole file system instead would also force out the chunk store,
// whose pages need never reach the disk: it is removed right after the apply, and a lost chunk is
// only downloaded again.
//
// Thread rules: one thread, the owner, calls the members; the syncing threads are this object's
// own, started by the constructor and ended by `finish` or the destructor.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "engine/pipeline.h"
#include "platform/file_io.h"

namespace engine {

class PartSync {
 public:
  PartSync();
  // Stops without waiting for what is still queued: the step has failed, and nothing will be
  // renamed.
  ~PartSync();
  PartSync(const PartSync&) = delete;
  PartSync& operator=(const PartSync&) = delete;

  // A complete part file, open, whose bytes are to reach the disk; `text` names it in an error.
  // Waits while too many are queued, so the open files stay few.
  void add(platform::Fd fd, std::string text);
  // Waits until every part handed over is on the disk: success, or the first failure as the
  // part's path caused by the system error.
  base::Result<void> finish();

 private:
  struct Part {
    platform::Fd fd;
    std::string text;
  };
  void run();
  void stop();

  BoundedQueue<Part> queue_;
  std::mutex mutex_;
  std::optional<base::Error> failure_;
  std::vector<std::thread> threads_;
};

}  // namespace engine
