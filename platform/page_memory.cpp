/*
 * Owns one anonymous private mapping: `mapping_` and `mapped_` are what munmap needs, while
 * `data_` and `size_` are the usable part inside it. map rounds the size up to whole pages and
 * maps extra room to start at an aligned address. resize moves or resizes the mapping with mremap.
 * The destructor and move assignment unmap through release.
 */
#include "platform/page_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace platform {

namespace {

std::size_t page_size() {
  // Read once, on the first call, under the language's thread-safe static initialization.
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// `n` rounded up to whole pages, or 0 when that does not fit.
std::size_t whole_pages(std::size_t n) {
  const std::size_t page = page_size();
  // Guards the addition below. E.g. with 4096-byte pages, 5000 becomes 8192, and 0 becomes one
  // whole page.
  if (n > SIZE_MAX - page) return 0;
  return std::max((n + page - 1) / page * page, page);
}

}  // namespace

PageMemory::PageMemory(PageMemory&& o) noexcept
    : mapping_(std::exchange(o.mapping_, nullptr)),
      mapped_(std::exchange(o.mapped_, 0)),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

PageMemory& PageMemory::operator=(PageMemory&& o) noexcept {
  if (this != &o) {
    // The old mapping is unmapped before this object takes the other's, which is left empty.
    release();
    mapping_ = std::exchange(o.mapping_, nullptr);
    mapped_ = std::exchange(o.mapped_, 0);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

PageMemory::~PageMemory() {
  release();
}

void PageMemory::release() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
  mapping_ = nullptr;
  data_ = nullptr;
  mapped_ = size_ = 0;
}

base::Result<PageMemory> PageMemory::map(std::size_t size, std::size_t alignment, bool large_pages) {
  const std::size_t usable = whole_pages(size);
  // An alignment beyond the page's is had by mapping that much more and starting inside.
  const std::size_t extra = alignment > page_size() ? alignment : 0;
  // A size that overflows when rounded or padded fails as ENOMEM.
  if (usable == 0 || usable > SIZE_MAX - extra) return base::fail(base::os_error(ENOMEM));
  const std::size_t length = usable + extra;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return base::fail(base::last_os_error());
  PageMemory m;
  m.mapping_ = p;
  m.mapped_ = length;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // E.g. a 2 MiB alignment maps `usable` + 2 MiB and rounds the start up to the next 2 MiB
  // boundary, which leaves at least `usable` bytes behind it.
  m.data_ = reinterpret_cast<std::uint8_t*>(extra != 0 ? (start + alignment - 1) & ~(alignment - 1) : start);
  m.size_ = usable;
  // Only advice: without large pages the memory works the same, its first touch is just dearer.
  if (large_pages) ::madvise(m.data_, m.size_, MADV_HUGEPAGE);
  return m;
}

base::Result<void> PageMemory::resize(std::size_t size) {
  if (mapping_ == nullptr) {
    auto fresh = map(size);
    if (!fresh) return base::fail(fresh.error());
    *this = std::move(*fresh);
    return {};
  }
  const std::size_t want = whole_pages(size);
  if (want == 0) return base::fail(base::os_error(ENOMEM));
  // MREMAP_MAYMOVE lets the kernel move the region when it cannot be resized in place, so any
  // pointer into the old data becomes stale.
  void* p = ::mremap(mapping_, mapped_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return base::fail(base::last_os_error());
  mapping_ = p;
  data_ = static_cast<std::uint8_t*>(p);
  mapped_ = size_ = want;
  return {};
}

void advise_large_pages(void* data, std::size_t size) {
  const std::size_t page = page_size();
  // Only pages wholly inside the range are advised. E.g. data 0x1100 and size 0x3000 with
  // 4096-byte pages give 0x2000 up to 0x4000.
  const auto from = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void release_free_heap() {
  // glibc's trim walks arenas the sanitizer's heap never set up.
  if constexpr (!sanitized_heap) malloc_trim(0);
}

}  // namespace platform
