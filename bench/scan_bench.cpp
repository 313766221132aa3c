// Throughput of the scan (a repair, which hashes every file) beside b3sum with one thread and beside
// the chunker alone, on one large file and on a whole game-like tree, all from the page cache.
//
//   scan_bench [LARGE_MIB] [SMALL_FILES] [ROUNDS]    default 768 MiB, 1200 small files (about
//                                                     1.2 GiB) and 5 rounds
//
// Goal: the scan at least as fast as `b3sum --num-threads 1` on the same files. Two peers run:
// Debian's b3sum, which always takes the widest SIMD code of the CPU, and b3sum_c, the same job on
// the BLAKE3 C code this program is linked with. scan_bench_no_avx512 is this program linked with
// that code built without its AVX-512 path: on a machine with AVX-512 it gives the figures of one
// without it, and there b3sum_c is the fair peer. The scan, the peers and the chunker alone run in
// turn in every round; the figures are the medians, with the machine's load beside them, and the
// CPU time beside each, since under load the CPU a scan needs decides whether it keeps ahead.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "bench/bench_feed.h"
#include "engine/scan.h"

namespace {

using namespace bench_tree;

std::size_t scan_once(const fs::path& dir, const std::vector<engine::FileEntry>& files) {
  static const std::atomic<bool> no_cancel{false};
  auto r = engine::scan_install_dir(game_folder(dir), files, true, no_cancel, quiet_reporter());
  if (!r) {
    std::fprintf(stderr, "scan_bench: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  if (r->unchanged.size() != files.size()) {
    std::fprintf(stderr, "scan_bench: %zu of %zu files unchanged\n", r->unchanged.size(), files.size());
    std::exit(1);
  }
  return r->sources.size();
}

void chunk_only(engine::Chunker& chunker, const fs::path& root, const std::vector<engine::FileEntry>& files) {
  for (const engine::FileEntry& f : files) {
    const fs::path p = root / f.path;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open " + p.string());
    chunker.start(fd);
    for (;;) {
      auto piece = chunker.next();
      if (!piece) die("read " + p.string());
      if (!*piece) break;
    }
    ::close(fd);
  }
}

struct Timed {
  std::vector<double> wall, cpu;
  void add(double w, double c) {
    wall.push_back(w);
    cpu.push_back(c);
  }
};

// Wall and CPU time of one run: of this process's threads, or of the child it waits for.
void timed(Timed& into, bool child, const std::function<void()>& body) {
  const int who = child ? RUSAGE_CHILDREN : RUSAGE_SELF;
  const double cpu0 = cpu_seconds(who);
  const double wall = best_of(1, body);
  into.add(wall, cpu_seconds(who) - cpu0);
}

void print_timed(const std::string& what, double bytes, const Timed& t) {
  std::printf("%-58s %6.0f MB/s  (%.3f s, CPU %.3f s)\n", what.c_str(), bytes / 1e6 / median(t.wall),
              median(t.wall), median(t.cpu));
}

}  // namespace

int main(int argc, char** argv) {
  const auto [large_mib, small] = tree_size_args(argc, argv);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  print_machine();
  const fs::path root = temp_root("scan-bench");
  const fs::path game = root / "game";
  std::printf("making the tree in %s ...\n", game.c_str());
  const Tree tree = make_tree(game, large_mib, small);

  std::vector<engine::FileEntry> all;
  {
    engine::Chunker chunker;  // gone before the scans, so that the peak below is theirs
    for (const TreeFile& f : tree.files) all.push_back(entry_of(chunker, game / f.path, f.path));
  }
  const std::vector<engine::FileEntry> large(all.begin(), all.begin() + 1);
  warm(game);
  const double large_bytes = static_cast<double>(tree.files[0].size);
  const double all_bytes = static_cast<double>(tree.bytes);
  print_tree(tree, large_mib);
  const double rss_before = peak_rss_mib();

  const std::string ours = engine::blake3_simd_level();
  const std::string b3sum_title = std::string("b3sum --num-threads 1 (Debian's, ") + b3sum_simd_level() + ")";
  const std::string yardstick_title = std::string(YARDSTICK) + " (this build's BLAKE3, " + ours + ")";
  const std::string scan_title = "scan (repair: cut + piece hash + file hash, " + ours + ")";
  engine::Chunker chunker;
  const fs::path yardstick = self_dir() / YARDSTICK;
  std::vector<std::string> b3_large = {"b3sum", "--num-threads", "1", (game / tree.files[0].path).string()};
  std::vector<std::string> b3_all = {"b3sum", "--num-threads", "1"};
  std::vector<std::string> c_large = {yardstick.string(), (game / tree.files[0].path).string()};
  std::vector<std::string> c_all = {yardstick.string()};
  for (const TreeFile& f : tree.files) {
    b3_all.push_back((game / f.path).string());
    c_all.push_back((game / f.path).string());
  }
  // All run in turn, round after round, so that all meet the same load; medians.
  auto interleaved = [&](const char* title, const std::vector<engine::FileEntry>& files,
                         const std::vector<std::string>& b3, const std::vector<std::string>& c,
                         double bytes) {
    std::printf("\n-- %s (%s) --\n", title, loadavg().c_str());
    Timed scan, b3sum, b3c, cut;
    for (int round = 0; round < rounds; ++round) {
      timed(scan, false, [&] { scan_once(game, files); });
      timed(b3sum, true, [&] { run_quiet(b3); });
      timed(b3c, true, [&] { run_quiet(c); });
      timed(cut, false, [&] { chunk_only(chunker, game, files); });
      std::printf("  round %d: scan %.3f s, b3sum %.3f s, %s %.3f s, chunker %.3f s\n", round,
                  scan.wall.back(), b3sum.wall.back(), YARDSTICK, b3c.wall.back(), cut.wall.back());
    }
    print_timed(scan_title, bytes, scan);
    print_timed(b3sum_title, bytes, b3sum);
    print_timed(yardstick_title, bytes, b3c);
    print_timed("chunker alone (read + cut, one thread)", bytes, cut);
    std::printf("ratio scan time / b3sum time:   %.2f   (goal <= 1.0 where b3sum runs the same SIMD code)\n",
                median(scan.wall) / median(b3sum.wall));
    std::printf("ratio scan time / %s time: %.2f   (goal <= 1.0)\n", YARDSTICK,
                median(scan.wall) / median(b3c.wall));
    std::printf("ratio scan CPU / %s CPU:   %.2f\n", YARDSTICK, median(scan.cpu) / median(b3c.cpu));
    std::printf("(%s)\n", loadavg().c_str());
  };
  interleaved("one large file", large, b3_large, c_large, large_bytes);
  const double rss_after = peak_rss_mib();
  if (all.size() > 1) interleaved("whole tree", all, b3_all, c_all, all_bytes);
  std::printf("\npeak RSS (ru_maxrss): %.1f MiB before the scans, %.1f MiB after\n", rss_before, rss_after);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
