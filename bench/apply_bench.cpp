// Throughput of the apply step rebuilding a whole game-like tree from stored chunks (a fresh install:
// every file rebuilt, every chunk read from the chunk store and checked) beside `cp -r` of the same
// tree, all from the page cache, in turn round after round; then the apply step alone on games of
// one large file of each of SIZES GiB, to show how its time grows with the size.
//
//   apply_bench [LARGE_MIB] [SMALL_FILES] [SIZES]    default 768 MiB, 1200 small files (about
//                                                    1.2 GiB) and sizes "1,2" (e.g. "1,2,4,8")
//
// Goals: within 2x of cp; the time per GiB the same at every size (linear growth). The chunk store
// is this program's own, as one an earlier job left would be: every chunk is read and checked again
// and every file is written, one-chunk files too (only a chunk that the job's own download stored
// may become its file as it is), and each part is synced before the swap, which cp does not wait for.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "bench/bench_feed.h"
#include "engine/apply.h"
#include "engine/background_removal.h"
#include "engine/installed.h"

namespace {

using namespace bench_tree;

// The folder as the download leaves it: a chunk store holding every chunk (linked from a pristine
// copy, since a successful apply removes the store).
engine::ChunkSources prepare(const fs::path& dest, const fs::path& pristine) {
  std::error_code ec;
  fs::remove_all(dest, ec);
  const fs::path store = engine::chunk_store_dir(dest);
  fs::create_directories(store);
  engine::ChunkSources sources;
  for (const auto& e : fs::directory_iterator(pristine)) {
    const fs::path to = store / e.path().filename();
    if (::link(e.path().c_str(), to.c_str()) != 0) die("link " + to.string());
    sources.emplace(e.path().filename().string(), engine::ChunkSource::stored(to));
  }
  return sources;
}

// Reads and checks every stored chunk on one thread, as the apply step's reader does: the part of
// the step that a plain copy does not have.
void read_and_check(const engine::Manifest& manifest, const fs::path& pristine,
                    std::vector<std::uint8_t>& buf) {
  for (const engine::FileEntry& f : manifest.files)
    for (const engine::Chunk& c : f.chunks) {
      const fs::path p = pristine / c.hash.text();
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) die("open " + p.string());
      std::size_t got = 0;
      while (got < c.size) {
        const ssize_t n = ::read(fd, buf.data() + got, c.size - got);
        if (n <= 0) die("read " + p.string());
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);
      if (engine::blake3_hex({buf.data(), got}) != c.hash) die("hash " + p.string());
    }
}

}  // namespace

int main(int argc, char** argv) {
  const auto [large_mib, small] = tree_size_args(argc, argv);
  print_machine();
  const fs::path root = temp_root("apply-bench");
  const fs::path src = root / "src";
  const fs::path pristine = root / "store";
  fs::create_directories(pristine);
  std::printf("making the tree and its chunks in %s ...\n", root.c_str());
  const Tree tree = make_tree(src, large_mib, small);

  engine::Manifest manifest;
  manifest.format = 1;
  manifest.version = "bench";
  manifest.exe = tree.files[0].path;
  {
    engine::Chunker chunker;  // gone before the runs, so that the peak below is the apply step's
    for (const TreeFile& f : tree.files)
      manifest.files.push_back(entry_of(chunker, src / f.path, f.path, pristine));
  }
  warm(src);
  warm(pristine);
  const double bytes = static_cast<double>(tree.bytes);
  print_tree(tree, large_mib);
  const double rss_before = peak_rss_mib();

  const fs::path dest = root / "game";
  const fs::path copy = root / "copy";
  const std::atomic<bool> no_cancel{false};
  // Rounds alternate between the two so that both meet the same state of the page cache and of
  // free memory (the previous round's output is removed first).
  std::printf("\n-- whole tree (%s) --\n", loadavg().c_str());
  std::vector<double> applies, cps;
  for (int round = 0; round < 3; ++round) {
    std::error_code ec;
    fs::remove_all(copy, ec);
    engine::ChunkSources sources = prepare(dest, pristine);
    const double a = (best_of(1, [&] {
      auto r = engine::apply_install(game_folder(dest), manifest,
                                     engine::ScanResult{sources, {}, quiet_reporter(), {}, {}}, no_cancel);
      if (!r) {
        std::fprintf(stderr, "apply_bench: %s\n", r.error().text().c_str());
        std::exit(1);
      }
    }));
    // The store's files go in the background after the step; the copy runs once they are gone.
    const double gone = best_of(1, [] { engine::wait_for_background_removals(); });
    fs::remove_all(dest, ec);
    const double c = best_of(1, [&] { run_quiet({"cp", "-r", src.string(), copy.string()}); });
    std::printf("round %d: apply %.3f s (its chunk store deleted %.3f s later), cp -r %.3f s\n", round, a,
                gone, c);
    applies.push_back(a);
    cps.push_back(c);
  }
  const double t_apply = median(applies), t_cp = median(cps);
  const double rss_after = peak_rss_mib();
  std::vector<std::uint8_t> buf(16u << 20, 1);
  const double t_check = best_of(3, [&] { read_and_check(manifest, pristine, buf); });

  print_rate("apply (fresh install from the chunk store, median)", bytes, t_apply);
  print_rate("cp -r (median)", bytes, t_cp);
  print_rate("read + check of the stored chunks alone", bytes, t_check);
  std::printf("ratio apply time / cp time: %.2f   (goal <= 2)   (%s)\n", t_apply / t_cp, loadavg().c_str());
  std::printf("peak RSS (ru_maxrss): %.1f MiB before the runs, %.1f MiB after\n", rss_before, rss_after);

  fs::remove_all(src);
  fs::remove_all(copy);
  fs::remove_all(pristine);
  fs::remove_all(dest);

  // One large file of each size: the store is cut from it, the file itself is then removed, so that
  // the disk holds the store and the rebuilt file at a time.
  std::vector<std::size_t> sizes;
  for (std::string list = argc > 3 ? argv[3] : "1,2"; !list.empty();) {
    const std::size_t comma = list.find(',');
    sizes.push_back(std::strtoull(list.substr(0, comma).c_str(), nullptr, 10));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  std::printf("\n-- one file of each size, apply step alone (%s) --\n", loadavg().c_str());
  double first_per_gib = 0;
  double first_cp_per_gib = 0;
  for (const std::size_t gib : sizes) {
    const fs::path one = root / "one";
    fs::create_directories(pristine);
    write_random(one / "bin/game.pck", gib << 30, 77 + gib);
    engine::Manifest m;
    m.format = 1;
    m.version = "bench";
    m.exe = "bin/game.pck";
    {
      engine::Chunker chunker;
      m.files.push_back(entry_of(chunker, one / "bin/game.pck", "bin/game.pck", pristine));
    }
    fs::remove_all(one);
    warm(pristine);
    engine::ChunkSources sources = prepare(dest, pristine);
    // The set-up's own writes are on the disk before the clock starts, so that they do not hold
    // up the apply step's.
    ::sync();
    const double t = best_of(1, [&] {
      auto r = engine::apply_install(game_folder(dest), m,
                                     engine::ScanResult{sources, {}, quiet_reporter(), {}, {}}, no_cancel);
      if (!r) {
        std::fprintf(stderr, "apply_bench: %s\n", r.error().text().c_str());
        std::exit(1);
      }
    });
    const double gone = best_of(1, [] { engine::wait_for_background_removals(); });
    const double per_gib = t / static_cast<double>(gib);
    if (first_per_gib == 0) first_per_gib = per_gib;
    // The peer: a plain copy of the rebuilt file, from the same starting point, so that what the
    // kernel's write-back costs at this size shows beside the apply step.
    ::sync();
    const fs::path copied = root / "copied.pck";
    const double c = best_of(1, [&] {
      run_quiet({"cp", (dest / "bin/game.pck").string(), copied.string()});
    });
    fs::remove(copied);
    const double cp_per_gib = c / static_cast<double>(gib);
    if (first_cp_per_gib == 0) first_cp_per_gib = cp_per_gib;
    std::printf(
        "  %zu GiB: apply %.2f s, %.2f s per GiB, %.2fx the first size's per GiB   (goal: 1.0x);"
        "  cp %.2f s per GiB, %.2fx; the store deleted %.2f s after the step  (%s)\n",
        gib, t, per_gib, per_gib / first_per_gib, cp_per_gib, cp_per_gib / first_cp_per_gib, gone,
        loadavg().c_str());
    ::sync();
    fs::remove_all(dest);
    fs::remove_all(pristine);
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
