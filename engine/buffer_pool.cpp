/*
 * Reuses emptied buffers, handing out the best-fitting free one under the pool's mutex.
 */
#include "engine/buffer_pool.h"

#include <algorithm>

namespace engine {

Buffer BufferPool::take(std::size_t want) {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return {};
  auto best = free_.end();
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    // Picks the smallest buffer with room for want: with 64 KiB and 1 MiB free, a want of 100 KiB
    // picks the 1 MiB one.
    if (it->capacity() >= want && (best == free_.end() || it->capacity() < best->capacity())) best = it;
  }
  // If none is big enough, the largest is given, since it needs the least growth.
  if (best == free_.end())
    best = std::max_element(free_.begin(), free_.end(),
                            [](const Buffer& a, const Buffer& b) { return a.capacity() < b.capacity(); });
  Buffer b = std::move(*best);
  free_.erase(best);
  return b;
}

void BufferPool::give(Buffer b) {
  if (b.capacity() == 0) return;
  b.clear();
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(b));
}

}  // namespace engine
