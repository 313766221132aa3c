// The task runner: what a finished task freed goes back to the system, even where a block it made
// outlives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "core/tasks.h"
#include "platform/page_memory.h"

namespace {

constexpr std::size_t MiB = 1 << 20;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(TaskRunner, WhatAFinishedTaskFreedIsNotKeptResidentBehindABlockThatOutlivesIt) {
  if (platform::sanitized_heap)
    GTEST_SKIP() << "the sanitizer's heap keeps freed blocks in quarantine by design";
  core::TaskRunner tasks;
  // Each task works with 48 MiB in small blocks, as a status reload does with its replies, and
  // leaves one small block behind at the top of its thread's heap, as a cached TLS session does.
  std::vector<std::unique_ptr<char[]>> kept;
  std::mutex kept_lock;
  auto task = [&kept, &kept_lock] {
    std::vector<std::unique_ptr<char[]>> work;
    work.reserve(48 * MiB / 4096);
    for (std::size_t i = 0; i < 48 * MiB / 4096; ++i) {
      work.emplace_back(new char[4096]);
      std::memset(work.back().get(), 1, 4096);
    }
    std::unique_ptr<char[]> stays(new char[64]);
    std::lock_guard lock(kept_lock);
    kept.push_back(std::move(stays));
  };
  // Two at a time, as the reload's status tasks run, so that each works in an arena of its own.
  const std::size_t before = resident_bytes();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(tasks.spawn(task));
    ASSERT_TRUE(tasks.spawn(task));
    tasks.wait_idle();
  }
  const std::size_t now = resident_bytes();
  const std::size_t grown = now > before ? now - before : 0;
  EXPECT_LT(grown, 16 * MiB) << "resident after the tasks: " << grown / MiB << " MiB more";
  EXPECT_EQ(kept.size(), 4u);
}

}  // namespace
