// An update of an unchanged install (nothing to fetch, nothing to rebuild) beside a stat walk of
// the same folder (`find DIR -printf '%s %T@\n'`, which reads every file's size and time, as the
// update must), in interleaved pairs; then the peak memory of such an update of a larger install
// above the idle size of the process that runs it. Every job runs in a fresh process of its own
// (this program started again with --job), so that its memory figures are its own.
//
//   update_bench [FILES] [MEMORY_FILES] [ROUNDS]    default 10000, 50000 and 7
//
// Goals, at either size: the update within 2x of the stat walk (medians of the pairs), a peak of at
// most 0.5 KB a file above the idle size, "installed.json" read once and no file's content read.
// The same size twice runs once.
#include <cstdio>
#include <cstdlib>

#include "bench/bench_feed.h"
#include "engine/background_removal.h"
#include "engine/installed.h"

namespace {

using namespace bench_tree;

struct JobFigures {
  double seconds = 0;
  double idle_mib = 0;  // resident size just before the job
  double peak_mib = 0;  // peak resident size during the job
  std::uint64_t read = 0;
};

// The child: one update job, its figures on standard output.
int run_job(const std::string& feed, const fs::path& dir, const fs::path& key_file) {
  auto client = engine::make_http_client(
      {.user_agent = "TarvessinLauncher/0.1.0", .connect_timeout_s = 15, .read_timeout_s = 60});
  if (!client) {
    std::fprintf(stderr, "update_bench: %s\n", client.error().text().c_str());
    return 1;
  }
  const std::atomic<bool> no_cancel{false};
  auto cancel = std::shared_ptr<const std::atomic<bool>>(std::shared_ptr<void>(), &no_cancel);
  const std::string key = read_text(key_file);
  JobFigures f;
  f.idle_mib = status_mib("VmRSS:");
  reset_hwm();
  const std::uint64_t read_before = rchar();
  const auto t0 = Clock::now();
  auto r = engine::install_game(feed, dir, false, quiet_callback(), cancel, *client, key);
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.read = rchar() - read_before;
  f.peak_mib = vm_hwm_mib();
  // Whatever the job left to delete in the background is gone before the next figure is taken.
  engine::wait_for_background_removals();
  if (!r) {
    std::fprintf(stderr, "update_bench: %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("%.6f %.3f %.3f %llu\n", f.seconds, f.idle_mib, f.peak_mib,
              static_cast<unsigned long long>(f.read));
  return 0;
}

JobFigures job(const std::string& feed, const fs::path& dir, const fs::path& key_file, const fs::path& out) {
  run_to_file({fs::canonical("/proc/self/exe").string(), "--job", feed, dir.string(), key_file.string()},
              out);
  JobFigures f;
  std::ifstream in(out);
  unsigned long long read = 0;
  in >> f.seconds >> f.idle_mib >> f.peak_mib >> read;
  f.read = read;
  return f;
}

// `count` files of 1 to 4 KiB in folders of 100, and the executable.
std::uint64_t make_many(const fs::path& src, std::size_t count) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = 1024 + (i % 7) * 512;
    write_random(src / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".dat"), size, 5000 + i);
    bytes += size;
  }
  write_random(src / "bin/game.pck", 4096, 1);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--job") return run_job(argv[2], argv[3], argv[4]);
  const std::size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  print_machine();
  const std::size_t memory_files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;

  const fs::path root = temp_root("update-bench");
  const FeedKey key = make_feed_key(root);
  const fs::path key_file = root / "seed.pub";
  StaticServer server(root / "www");
  const fs::path out = root / "job.out";

  std::vector<std::size_t> sizes = {files};
  if (memory_files != files) sizes.push_back(memory_files);
  for (const std::size_t n : sizes) {
    const std::string name = "g" + std::to_string(n);
    const fs::path src = root / (name + "-src");
    std::printf("making %zu files and their feed ...\n", n);
    const std::uint64_t content = make_many(src, n);
    make_feed(key.seed, src, root / "www" / name, "1.0");
    fs::remove_all(src);
    const fs::path game = root / (name + "-game");
    const std::string feed = server.url(name + "/");
    job(feed, game, key_file, out);  // the install
    const std::uint64_t state = fs::file_size(engine::installed_json_path(game));
    const std::uint64_t manifest = fs::file_size(root / "www" / name / "manifest.json");

    std::printf("\n-- unchanged update of %zu files (%s) --\n", n, loadavg().c_str());
    std::vector<double> ours, walk, peaks, idles;
    JobFigures last;
    for (int i = 0; i < rounds; ++i) {
      last = job(feed, game, key_file, out);
      const double w = best_of(1, [&] { run_quiet({"find", game.string(), "-printf", "%s %T@\\n"}); });
      ours.push_back(last.seconds);
      walk.push_back(w);
      peaks.push_back(last.peak_mib - last.idle_mib);
      idles.push_back(last.idle_mib);
      std::printf("  pair %d: update %.3f s, stat walk %.3f s, peak %.1f MiB above idle %.1f MiB\n", i,
                  last.seconds, w, last.peak_mib - last.idle_mib, last.idle_mib);
    }
    const double t = median(ours), w = median(walk);
    std::printf("update (median)                %.3f s\n", t);
    std::printf("find -printf stat walk (median) %.3f s\n", w);
    std::printf("ratio update / stat walk: %.2f   (goal <= 2)\n", t / w);
    std::printf("peak above idle (median): %.1f MiB (idle %.1f MiB), %.2f KB a file   (goal <= 0.5 KB)\n",
                median(peaks), median(idles), median(peaks) * 1048576.0 / 1000.0 / static_cast<double>(n));
    // The job reads the manifest and its signature over HTTP and "installed.json" from disk.
    const long long extra = static_cast<long long>(last.read) - static_cast<long long>(state + manifest);
    std::printf(
        "bytes read: %llu = installed.json (%llu) + manifest (%llu) %+lld   (goal: installed.json once, "
        "no content; the content is %llu)\n",
        static_cast<unsigned long long>(last.read), static_cast<unsigned long long>(state),
        static_cast<unsigned long long>(manifest), extra, static_cast<unsigned long long>(content));
    std::printf("(%s)\n", loadavg().c_str());
    fs::remove_all(game);
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
