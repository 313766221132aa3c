#pragma once
// Memory mapped straight from the kernel in whole pages, for large buffers that are reused all job
// long and go back to the system whole when they go (the heap would keep them resident). One owner;
// any thread.
#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace platform {

class PageMemory {
 public:
  PageMemory() = default;
  PageMemory(PageMemory&& o) noexcept;
  PageMemory& operator=(PageMemory&& o) noexcept;
  ~PageMemory();
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;

  // At least `size` bytes of zeroed memory starting at a multiple of `alignment` (a power of two;
  // 0 for the page size). `large_pages` asks the kernel for large pages, whose first touch costs a
  // fraction of that of 4 KiB pages. Fails with the system's error (ENOMEM when none is left).
  static base::Result<PageMemory> map(std::size_t size, std::size_t alignment = 0, bool large_pages = false);

  // Grows or shrinks to at least `size` bytes; the content up to the smaller size is kept and the
  // start may move. Only for memory mapped without an alignment of its own.
  base::Result<void> resize(std::size_t size);

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release();

  void* mapping_ = nullptr;  // what the kernel gave, which `data_` lies in
  std::size_t mapped_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Asks the kernel for large pages for the whole pages inside [data, data + size), memory about to
// be filled for the first time (a large body read into a vector): their first touch costs a fraction
// of that of 4 KiB pages. Only advice: nothing changes when the kernel does not take it.
void advise_large_pages(void* data, std::size_t size);

// Hands the free pages of every heap arena back to the system. What a thread frees stays in its
// arena, resident, wherever a block that outlives the thread sits above it; the heap gives such
// pages back only when asked. Under AddressSanitizer the heap is the sanitizer's own, which keeps
// freed blocks in quarantine and has no arenas to trim, so this does nothing there.
void release_free_heap();

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized_heap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitized_heap = true;
#else
inline constexpr bool sanitized_heap = false;
#endif
#else
inline constexpr bool sanitized_heap = false;
#endif

}  // namespace platform
