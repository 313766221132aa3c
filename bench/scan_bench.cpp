// Throughput of the scan (a repair, which hashes every file) beside b3sum with one thread and beside
// the chunker alone, on one large file and on a whole game-like tree, all from the page cache.
//
//   scan_bench [LARGE_MIB] [SMALL_FILES] [ROUNDS]    default 768 MiB, 1200 small files (about
//                                                     1.2 GiB) and 5 rounds
//
// Goal: the scan of the large file at least as fast as `b3sum --num-threads 1` on it. The scan,
// b3sum and the chunker alone run in turn in every round; the figures are the medians, with the
// machine's load beside them.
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

  engine::Chunker chunker;
  std::vector<std::string> b3_large = {"b3sum", "--num-threads", "1", (game / tree.files[0].path).string()};
  std::vector<std::string> b3_all = {"b3sum", "--num-threads", "1"};
  for (const TreeFile& f : tree.files) b3_all.push_back((game / f.path).string());
  // The three run in turn, round after round, so that all meet the same load; medians.
  auto interleaved = [&](const char* title, const std::vector<engine::FileEntry>& files,
                         const std::vector<std::string>& b3, double bytes, bool goal) {
    std::printf("\n-- %s (%s) --\n", title, loadavg().c_str());
    std::vector<double> scan, b3sum, cut;
    for (int round = 0; round < rounds; ++round) {
      scan.push_back(best_of(1, [&] { scan_once(game, files); }));
      b3sum.push_back(best_of(1, [&] { run_quiet(b3); }));
      cut.push_back(best_of(1, [&] { chunk_only(chunker, game, files); }));
      std::printf("  round %d: scan %.3f s, b3sum %.3f s, chunker %.3f s\n", round, scan.back(), b3sum.back(),
                  cut.back());
    }
    print_rate("scan (repair: cut + piece hash + file hash)", bytes, median(scan));
    print_rate("b3sum --num-threads 1", bytes, median(b3sum));
    print_rate("chunker alone (read + cut, one thread)", bytes, median(cut));
    std::printf("ratio scan time / b3sum time: %.2f   %s\n", median(scan) / median(b3sum),
                goal ? "(goal <= 1.0)" : "");
    std::printf("(%s)\n", loadavg().c_str());
  };
  interleaved("one large file", large, b3_large, large_bytes, true);
  const double rss_after = peak_rss_mib();
  if (all.size() > 1) interleaved("whole tree", all, b3_all, all_bytes, false);
  std::printf("\npeak RSS (ru_maxrss): %.1f MiB before the scans, %.1f MiB after\n", rss_before, rss_after);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
