#pragma once
// The download's memory: bytes whose storage outlives one chunk. Freshly mapped memory costs far
// more to touch than to fill, so bodies and decompressed chunks go through a few buffers that are
// reused all job long.
// They are mapped directly rather than taken from the heap, so that they go back to the system
// when the download ends instead of staying resident through the apply step.
//
// A buffer belongs to one thread at a time, which hands it on by moving it; the pool may be used
// from any thread. A buffer that cannot get memory says so (`reserve`, `append`) and throws nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "platform/page_memory.h"

namespace engine {

class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept : memory_(std::move(o.memory_)), size_(std::exchange(o.size_, 0)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    memory_ = std::move(o.memory_);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  std::uint8_t* data() { return memory_.data(); }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {memory_.data(), size_}; }
  void clear() { size_ = 0; }
  void set_size(std::size_t n) { size_ = n; }
  std::size_t capacity() const { return memory_.size(); }

  // Room for at least `n` bytes, the content kept. False when the memory cannot be had.
  bool reserve(std::size_t n) {
    if (n <= capacity() && memory_.data() != nullptr) return true;
    return memory_.resize(n).has_value();
  }

  // Appends, growing geometrically up to `limit`.
  bool append(std::span<const std::uint8_t> piece, std::size_t limit) {
    const std::size_t need = size_ + piece.size();
    if (need > capacity() && !reserve(std::min(limit, std::max(need, capacity() * 2)))) return false;
    if (!piece.empty()) std::memcpy(memory_.data() + size_, piece.data(), piece.size());
    size_ = need;
    return true;
  }

 private:
  platform::PageMemory memory_;
  std::size_t size_ = 0;
};

// The buffers free for reuse.
class BufferPool {
 public:
  // A free buffer, preferring one that already has room for `want` bytes; one without memory when
  // none is free.
  Buffer take(std::size_t want);
  // Keeps `b`, emptied, for a later `take`; one that never had memory is dropped.
  void give(Buffer b);

 private:
  std::mutex mutex_;
  std::vector<Buffer> free_;
};

}  // namespace engine
