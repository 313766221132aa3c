// Throughput of the scan (a repair, which hashes every file) beside b3sum with one thread and beside
// the chunker alone, on one large file and on a whole game-like tree, all from the page cache.
//
//   scan_bench [LARGE_MIB] [SMALL_FILES]    default 768 MiB and 1200 small files (about 1.2 GiB)
//
// Goal: on the large file, at least half of b3sum's single-threaded throughput. Build with
// -DCMAKE_BUILD_TYPE=Release for figures that mean anything; each figure is the best of three.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "bench/bench_tree.h"
#include "engine/scan.h"

namespace {

using namespace bench_tree;

std::size_t scan_once(const fs::path& dir, const std::vector<engine::FileEntry>& files) {
  static const std::atomic<bool> no_cancel{false};
  auto r = engine::scan_install_dir(dir, files, true, no_cancel, quiet_reporter());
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

  const double t_scan_large = best_of(3, [&] { scan_once(game, large); });
  const double t_scan_all = best_of(3, [&] { scan_once(game, all); });
  const double rss_after = peak_rss_mib();
  engine::Chunker chunker;
  const double t_chunk_large = best_of(3, [&] { chunk_only(chunker, game, large); });
  const double t_chunk_all = best_of(3, [&] { chunk_only(chunker, game, all); });

  std::vector<std::string> b3_large = {"b3sum", "--num-threads", "1", (game / tree.files[0].path).string()};
  std::vector<std::string> b3_all = {"b3sum", "--num-threads", "1"};
  for (const TreeFile& f : tree.files) b3_all.push_back((game / f.path).string());
  const double t_b3_large = best_of(3, [&] { run_quiet(b3_large); });
  const double t_b3_all = best_of(3, [&] { run_quiet(b3_all); });

  std::printf("\n-- one large file --\n");
  print_rate("scan (repair: cut + piece hash + file hash)", large_bytes, t_scan_large);
  print_rate("chunker alone (read + cut)", large_bytes, t_chunk_large);
  print_rate("b3sum --num-threads 1", large_bytes, t_b3_large);
  std::printf("ratio scan / b3sum: %.2f   (goal >= 0.5)\n", t_b3_large / t_scan_large);
  std::printf("\n-- whole tree --\n");
  print_rate("scan (repair)", all_bytes, t_scan_all);
  print_rate("chunker alone", all_bytes, t_chunk_all);
  print_rate("b3sum --num-threads 1", all_bytes, t_b3_all);
  std::printf("ratio scan / b3sum: %.2f\n", t_b3_all / t_scan_all);
  std::printf("\npeak RSS (ru_maxrss): %.1f MiB before the scans, %.1f MiB after\n", rss_before, rss_after);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
