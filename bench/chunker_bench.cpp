// Throughput of the chunker, of the scan's gear-hash kernel and of blake3_hex beside b3sum (one
// thread) on the same file. chunker_bench_no_avx512 is the same on BLAKE3 without its AVX-512 path.
//
//   chunker_bench [MIB] [FOLDER]    default 512 MiB in $TMPDIR (or /tmp)
//
// The file is read once before timing, so every figure is from the page cache; each figure is the best
// of three runs. Build with -DCMAKE_BUILD_TYPE=Release for figures that mean anything.
#include <fcntl.h>
#include <spawn.h>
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

#include "bench/bench_feed.h"
#include "engine/blake3_hex.h"
#include "engine/chunker.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void fill_random(std::vector<std::uint8_t>& buf, std::uint64_t& state) {
  for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    std::memcpy(buf.data() + i, &z, 8);
  }
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "chunker_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void write_input(const fs::path& path, std::size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) die("create " + path.string());
  std::vector<std::uint8_t> block(1 << 20);
  std::uint64_t state = 42;
  for (std::size_t done = 0; done < bytes; done += block.size()) {
    fill_random(block, state);
    const std::size_t n = std::min(block.size(), bytes - done);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("write " + path.string());
  }
  ::close(fd);
}

// Best wall time of three runs, in seconds.
double best_of_three(const std::function<void()>& body) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Cuts the file, and when `hash` is set hashes every piece as the scan does.
std::size_t cut_file(engine::Chunker& chunker, const fs::path& path, bool hash) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path.string());
  chunker.start(fd);
  std::size_t pieces = 0;
  for (;;) {
    auto piece = chunker.next();
    if (!piece) {
      std::fprintf(stderr, "chunker_bench: %s\n", piece.error().text().c_str());
      std::exit(1);
    }
    if (!*piece) break;
    if (hash) {
      const std::string h = engine::blake3_hex((*piece)->bytes);
      if (h.size() != 64) std::abort();
    }
    ++pieces;
  }
  ::close(fd);
  return pieces;
}

void run_b3sum(const fs::path& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string file = path.string();
  char arg0[] = "b3sum", arg1[] = "--num-threads", arg2[] = "1";
  char* argv[] = {arg0, arg1, arg2, file.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "b3sum", &fa, nullptr, argv, environ) != 0) die("start b3sum");
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "chunker_bench: b3sum failed\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  bench_tree::print_machine();
  const char* tmp = std::getenv("TMPDIR");
  const fs::path parent = argc > 2 ? fs::path(argv[2]) : fs::path(tmp && *tmp ? tmp : "/tmp");
  if (mib == 0) {
    std::fprintf(stderr, "usage: chunker_bench [MIB] [FOLDER]\n");
    return 2;
  }
  std::string tmpl = (parent / "chunker-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const fs::path dir = tmpl;
  const fs::path input = dir / "input";
  const std::size_t bytes = mib << 20;
  write_input(input, bytes);
  const double mb = static_cast<double>(bytes) / 1e6;

  engine::Chunker chunker;                               // made once, as a job makes it
  std::size_t pieces = cut_file(chunker, input, false);  // also warms the page cache
  const double t_cut = best_of_three([&] { pieces = cut_file(chunker, input, false); });
  const double t_cut_hash = best_of_three([&] { cut_file(chunker, input, true); });

  std::vector<std::uint8_t> memory(std::min<std::size_t>(bytes, 256u << 20));
  std::uint64_t state = 7;
  fill_random(memory, state);
  const double mem_mb = static_cast<double>(memory.size()) / 1e6;
  const double t_hash = best_of_three([&] {
    if (engine::blake3_hex(memory).size() != 64) std::abort();
  });
  // The hits of every position, as the scan's workers find them, in the scan's units of 128 KiB.
  std::vector<engine::GearHit> hits;
  const double t_gear = best_of_three([&] {
    hits.clear();
    const std::size_t unit = 128u << 10;
    for (std::size_t at = engine::GEAR_WINDOW; at + unit <= memory.size(); at += unit)
      engine::gear_hits({memory.data() + at, unit},
                        engine::gear_warm({memory.data() + at - engine::GEAR_WINDOW, engine::GEAR_WINDOW}),
                        at, hits);
  });

  run_b3sum(input);
  const double t_b3sum = best_of_three([&] { run_b3sum(input); });

  const double r_cut = mb / t_cut, r_cut_hash = mb / t_cut_hash, r_hash = mem_mb / t_hash;
  const double r_gear = mem_mb / t_gear;
  const double r_b3sum = mb / t_b3sum;
  std::printf("file: %zu MiB in %s, %zu pieces (engine parameters)\n", mib, input.c_str(), pieces);
  std::printf("%-42s %9.0f MB/s\n", "chunker, cut only (file)", r_cut);
  std::printf("%-42s %9.0f MB/s\n", "chunker + blake3_hex per piece (file)", r_cut_hash);
  std::printf("%-42s %9.0f MB/s  (%zu hits)\n", "gear hits, four parts (in memory, 256 MiB)", r_gear,
              hits.size());
  std::printf("%-42s %9.0f MB/s  (%s)\n", "blake3_hex (in memory, 256 MiB)", r_hash,
              engine::blake3_simd_level());
  std::printf("%-42s %9.0f MB/s  (Debian's, %s)\n", "b3sum --num-threads 1 (file, process)", r_b3sum,
              bench_tree::b3sum_simd_level());
  std::printf("ratio chunker+hash / b3sum: %.2f\n", r_cut_hash / r_b3sum);
  std::printf("ratio blake3_hex / b3sum:   %.2f\n", r_hash / r_b3sum);
  std::printf("(%s)\n", bench_tree::loadavg().c_str());

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
