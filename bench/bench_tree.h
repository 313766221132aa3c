#pragma once
// The game-like tree that the scan and apply benchmarks share: one large file and many small ones of
// incompressible bytes, in a fresh folder under $TMPDIR (or /tmp), read once so that every figure
// comes from the page cache. Also a few helpers: timing, running a peer, peak memory, CPU time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/blake3_hex.h"
#include "engine/blake3_tree.h"
#include "engine/chunker.h"
#include "engine/manifest.h"
#include "engine/progress.h"

extern char** environ;

namespace bench_tree {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

inline void fill_random(std::uint8_t* p, std::size_t n, std::uint64_t& state) {
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    std::memcpy(p + i, &z, 8);
  }
}

inline void write_random(const fs::path& path, std::size_t bytes, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("create " + path.string());
  std::vector<std::uint8_t> block(1 << 20);
  std::uint64_t state = seed;
  for (std::size_t done = 0; done < bytes; done += block.size()) {
    fill_random(block.data(), block.size(), state);
    const std::size_t n = std::min(block.size(), bytes - done);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("write " + path.string());
  }
  ::close(fd);
}

struct TreeFile {
  std::string path;  // manifest path
  std::uint64_t size;
};

struct Tree {
  fs::path root;
  std::vector<TreeFile> files;  // files[0] is the large one
  std::uint64_t bytes = 0;
};

// `large_mib` MiB in "bin/game.pck" and `small_count` files of 64 KiB to 1 MiB under "data/".
inline Tree make_tree(const fs::path& root, std::size_t large_mib, std::size_t small_count) {
  Tree t{root, {}, 0};
  t.files.push_back({"bin/game.pck", static_cast<std::uint64_t>(large_mib) << 20});
  for (std::size_t i = 0; i < small_count; ++i) {
    const std::uint64_t size = (64u << 10) + (i * 7919u % 15u) * (64u << 10);
    t.files.push_back({"data/" + std::to_string(i % 16) + "/asset" + std::to_string(i) + ".res", size});
  }
  for (std::size_t i = 0; i < t.files.size(); ++i) {
    write_random(root / t.files[i].path, t.files[i].size, 1000 + i);
    t.bytes += t.files[i].size;
  }
  return t;
}

// Reads every file once, so that the timed runs find it in the page cache.
inline void warm(const fs::path& dir) {
  std::vector<char> buf(1 << 20);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open " + e.path().string());
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

// The manifest entry of a file on disk, cut with the engine's chunker; when `store` is given, every
// chunk is also written there under its hash, as the download leaves it.
inline engine::FileEntry entry_of(engine::Chunker& chunker, const fs::path& file, const std::string& path,
                                  const fs::path& store = {}) {
  engine::FileEntry f;
  f.path = path;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + file.string());
  chunker.start(fd);
  engine::Blake3Hasher whole;
  for (;;) {
    auto piece = chunker.next();
    if (!piece) die("read " + file.string());
    if (!*piece) break;
    const auto bytes = (*piece)->bytes;
    whole.update(bytes);
    engine::Chunk c{engine::blake3_hex(bytes), bytes.size(), bytes.size()};
    if (!store.empty()) {
      const fs::path out = store / c.hash.text();
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (o < 0 || ::write(o, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die("store");
      ::close(o);
    }
    f.size += bytes.size();
    f.chunks.push_back(std::move(c));
  }
  ::close(fd);
  f.hash = whole.finish_hex();
  return f;
}

// Best wall time of `runs` runs, in seconds; `before` runs untimed ahead of each.
inline double best_of(int runs, const std::function<void()>& body, const std::function<void()>& before = {}) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    const auto t0 = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Runs a program with its standard output into `out`; dies unless it exits 0.
inline void run_to_file(const std::vector<std::string>& args, const fs::path& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("start " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench: %s failed\n", args[0].c_str());
    std::exit(1);
  }
}

// Runs a peer program with its standard output thrown away; dies unless it exits 0.
inline void run_quiet(const std::vector<std::string>& args) {
  run_to_file(args, "/dev/null");
}

inline double peak_rss_mib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

inline double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// The CPU time, user and system, used so far by this process (RUSAGE_SELF) or by the children it
// has waited for (RUSAGE_CHILDREN), in seconds.
inline double cpu_seconds(int who = RUSAGE_SELF) {
  struct rusage ru {};
  ::getrusage(who, &ru);
  return seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
}

inline fs::path temp_root(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = (fs::path(tmp && *tmp ? tmp : "/tmp") / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  return tmpl;
}

// The tree's size from the command line, `[LARGE_MIB] [SMALL_FILES]`: by default 768 MiB and 1200
// small files (about 1.2 GiB).
struct TreeSize {
  std::size_t large_mib = 768;
  std::size_t small_count = 1200;
};

inline TreeSize tree_size_args(int argc, char** argv) {
  TreeSize size;
  if (argc > 1) size.large_mib = std::strtoull(argv[1], nullptr, 10);
  if (argc > 2) size.small_count = std::strtoull(argv[2], nullptr, 10);
  return size;
}

inline void print_tree(const Tree& tree, std::size_t large_mib) {
  std::printf("tree: %zu files, %.0f MiB (large file %zu MiB)\n", tree.files.size(),
              static_cast<double>(tree.bytes) / 1048576.0, large_mib);
}

// A reporter whose reports go nowhere: the benchmarks time the work, not the progress events.
inline std::shared_ptr<const engine::ProgressCallback> quiet_callback() {
  return std::make_shared<const engine::ProgressCallback>(
      [](std::string_view, std::uint64_t, std::uint64_t, std::uint64_t) {});
}
inline engine::ProgressReporter quiet_reporter() {
  return engine::ProgressReporter(quiet_callback());
}

// The machine a figure comes from: the CPU model, its cores and the SIMD code BLAKE3 runs on it.
inline std::string machine() {
  std::string model = "unknown CPU";
  if (std::FILE* f = std::fopen("/proc/cpuinfo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "model name", 10) != 0) continue;
      const char* colon = std::strchr(line, ':');
      if (colon == nullptr) continue;
      model.assign(colon + 1 + (colon[1] == ' '));
      if (!model.empty() && model.back() == '\n') model.pop_back();
      break;
    }
    std::fclose(f);
  }
  return model + ", " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores, BLAKE3 " +
         engine::blake3_simd_level();
}

// The SIMD code Debian's b3sum (Rust) takes on this CPU: always the widest, by the crate's rule.
inline const char* b3sum_simd_level() {
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return "AVX-512";
  if (__builtin_cpu_supports("avx2")) return "AVX2";
  return __builtin_cpu_supports("sse4.1") ? "SSE4.1" : "SSE2";
}

inline void print_machine() {
  std::printf("machine: %s\n", machine().c_str());
}

inline void print_rate(const char* what, double bytes, double seconds) {
  std::printf("%-46s %9.0f MB/s  (%.3f s)\n", what, bytes / 1e6 / seconds, seconds);
}

}  // namespace bench_tree
