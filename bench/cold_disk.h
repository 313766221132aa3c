#pragma once
// What the benchmarks that measure until the bytes are on the disk share: dropping the page cache
// (so that reads come from the disk too), the bytes a process sent to the disk, and a peer run with
// its own such count.
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>

#include "bench/bench_tree.h"

namespace bench_tree {

// Writes back every dirty page and drops the clean ones, so that what follows reads from the disk.
// False when this process may not (it needs root); the figures then come from a warm cache.
inline bool drop_page_cache() {
  ::sync();
  std::ofstream out("/proc/sys/vm/drop_caches");
  if (!out) return false;
  out << "3\n";
  out.flush();
  return static_cast<bool>(out);
}

// The bytes this process has sent, or will send, to the disk: pages it dirtied less those that
// were deleted or truncated before they were written back.
inline std::uint64_t disk_written() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0, written = 0, cancelled = 0;
  while (in >> key >> value) {
    if (key == "write_bytes:") written = value;
    if (key == "cancelled_write_bytes:") cancelled = value;
  }
  return written > cancelled ? written - cancelled : 0;
}

struct PeerRun {
  double seconds = 0;
  std::uint64_t written = 0;  // bytes the peer sent to the disk (its block output)
  double cpu = 0;             // its user and system time
};

// Runs a peer with its output thrown away and reads its block output from its resource use; dies
// unless it exits 0.
inline PeerRun run_counting_writes(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("start " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench: %s failed\n", args[0].c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double>(Clock::now() - t0).count(),
          static_cast<std::uint64_t>(ru.ru_oublock) * 512, seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime)};
}

}  // namespace bench_tree
