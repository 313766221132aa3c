/*
 * Checks PageMemory mappings. A fresh map is rounded up to whole pages, zero-filled, and aligned
 * as asked. resize maps an empty object, grows a mapping while keeping its bytes, and leaves a
 * moved-from object empty. Sizes the system cannot give come back as ENOMEM errors, and a failed
 * grow leaves the memory already held in place.
 */
#include "platform/page_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using platform::PageMemory;

TEST(PageMemory, IsZeroedAlignedAndKeepsItsContentWhenResized) {
  constexpr std::size_t kTwoMiB = 2u << 20;
  // Alignment 0 asks for no particular alignment, so the address check below runs only for 4096
  // and 2 MiB; the third argument is true only in the 2 MiB round.
  for (const std::size_t alignment : {std::size_t{0}, std::size_t{4096}, kTwoMiB}) {
    SCOPED_TRACE(alignment);
    // 3 * 2 MiB + 1 is one byte past a page boundary, so the result must be at least that and also
    // a multiple of 4096, which shows it was rounded up to whole pages.
    auto m = PageMemory::map(3 * kTwoMiB + 1, alignment, alignment == kTwoMiB);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_GE(m->size(), 3 * kTwoMiB + 1);
    EXPECT_EQ(m->size() % 4096, 0u);
    if (alignment != 0) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m->data()) % alignment, 0u);
    }
    // One byte per 4096 reads each page exactly once, so every page is checked for zeroes without
    // scanning each byte.
    for (std::size_t i = 0; i < m->size(); i += 4096) ASSERT_EQ(m->data()[i], 0) << i;
    m->data()[m->size() - 1] = 7;
  }

  PageMemory grown;
  ASSERT_TRUE(grown.resize(100));  // an empty one maps on its first resize
  std::memset(grown.data(), 0x5a, grown.size());
  const std::size_t before = grown.size();
  ASSERT_TRUE(grown.resize(64u << 20));
  EXPECT_GE(grown.size(), 64u << 20);
  for (std::size_t i = 0; i < before; ++i) ASSERT_EQ(grown.data()[i], 0x5a) << i;

  PageMemory moved = std::move(grown);
  EXPECT_EQ(grown.data(), nullptr);
  EXPECT_EQ(moved.data()[0], 0x5a);
}

TEST(PageMemory, MemoryThatCannotBeHadIsAnErrorNotACrash) {
  // Sizes at the top of size_t and one of 2^62 bytes, none of which can be mapped; both map and a
  // grow of a live mapping must fail on each.
  for (const std::size_t size : {SIZE_MAX, SIZE_MAX - 4095, std::size_t{1} << 62}) {
    SCOPED_TRACE(size);
    auto m = PageMemory::map(size, 2u << 20);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().os_errno, ENOMEM);
    PageMemory grown;
    ASSERT_TRUE(grown.resize(4096));
    EXPECT_FALSE(grown.resize(size));
    EXPECT_NE(grown.data(), nullptr);  // the memory it had stays
  }
}

}  // namespace
