/*
 * Keeps one optional file identity per list place behind a mutex with a closed flag; stored and
 * close update it under the lock and wake every waiter.
 */
#include "engine/chunk_arrivals.h"

namespace engine {

void ChunkArrivals::stored(std::size_t index, const platform::FileIdentity& made) {
  {
    std::lock_guard lock(mutex_);
    // An index beyond the list is ignored, so a waiter on it wakes only at close.
    if (index < stored_.size()) stored_[index] = made;
  }
  cv_.notify_all();
}

void ChunkArrivals::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<platform::FileIdentity> ChunkArrivals::wait(std::size_t index) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || (index < stored_.size() && stored_[index]); });
  // After close, a chunk already stored still yields its file; otherwise nothing.
  return index < stored_.size() ? stored_[index] : std::nullopt;
}

}  // namespace engine
