#pragma once
// The stamps of the new manifest's paths, taken on a few threads of their own while the scan's
// thread reads "installed.json". Each is the very stamp the trust pass would take (beneath the game
// folder, no link followed), and the pass uses them in its own order, so only the moment of each
// query moves earlier.
//
// Thread rules: one thread makes the object, calls `wait` and destroys it. Up to THREADS threads of
// its own take stamps from the construction until `wait` (or the destructor) has joined them; each
// writes only the stamps of the runs of BLOCK files it took from the shared counter.
#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "engine/installed.h"
#include "engine/manifest.h"
#include "platform/game_folder.h"

namespace engine {

class StampPrefetch {
 public:
  // `folder` and `files` must outlive the object.
  StampPrefetch(const platform::GameFolder& folder, const std::vector<const FileEntry*>& files);
  ~StampPrefetch();
  StampPrefetch(const StampPrefetch&) = delete;
  StampPrefetch& operator=(const StampPrefetch&) = delete;

  // Every stamp, in the order of the files given; nothing for a path that counts as absent.
  const std::vector<std::optional<Stamp>>& wait();

 private:
  static constexpr std::size_t THREADS = 3;
  static constexpr std::size_t BLOCK = 256;

  void take_all();
  void join();

  const platform::GameFolder& folder_;
  const std::vector<const FileEntry*>& files_;
  std::vector<std::optional<Stamp>> stamps_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> threads_;
};

}  // namespace engine
