// An update of an unchanged install (nothing to fetch, nothing to rebuild) beside a stat walk of
// the same folder (`find DIR -printf '%s %T@\n'`, which reads every file's size and time, as the
// update must), in interleaved pairs; then the peak memory of such an update of a larger install
// above the idle size of the process that runs it. Every job runs in a fresh process of its own
// (this program started again with --job), so that its memory figures are its own.
//
//   update_bench [--rounds N] [FILES ...]    default: 5 rounds of 10000 and of 50000 files
//
// `update_bench 10000 50000 200000` adds the largest size the goals name; making its 200,000 files
// and their feed takes about four minutes on top. UPDATE_BENCH_WRAP, when set, is a command put in
// front of every update job (not the install), e.g. "perf record -g -o /tmp/update.perf".
//
// Goals, at every size: the update within 2x of the stat walk (medians of the pairs), a peak of at
// most 0.5 KB a file above the idle size, "installed.json" read once and no file's content read.
#include <cstdio>
#include <cstdlib>
#include <sstream>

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
  // Per phase (manifest, scan, download, apply): its seconds, and the peak resident size so far
  // when it ended, which tells in which phase the peak came.
  double phase_seconds[4] = {};
  double phase_peak_mib[4] = {};
};

constexpr const char* PHASES[] = {"manifest", "scan", "download", "apply"};

// The child: one update job, its figures on standard output.
int run_job(const std::string& feed, const fs::path& dir, const fs::path& key_file) {
  auto client = net::make_http_client(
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
  int phase = -1;
  auto phase_start = t0;
  std::uint64_t own_reads = 0;  // what reading the peak here reads itself, left out of the figure
  auto next_phase = [&](int to) {
    const auto now = Clock::now();
    if (phase >= 0) {
      f.phase_seconds[phase] = std::chrono::duration<double>(now - phase_start).count();
      const std::uint64_t before = rchar();
      f.phase_peak_mib[phase] = vm_hwm_mib();
      own_reads += rchar() - before;
    }
    phase = to;
    phase_start = now;
  };
  auto callback = std::make_shared<const engine::ProgressCallback>(
      [&](std::string_view name, std::uint64_t, std::uint64_t, std::uint64_t) {
        for (int i = phase + 1; i < 4; ++i)
          if (name == PHASES[i]) next_phase(i);
        if (name == "done") next_phase(4);
      });
  auto r = engine::install_game(feed, dir, false, callback, cancel, *client, key);
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.read = rchar() - read_before - own_reads;
  f.peak_mib = vm_hwm_mib();
  // Whatever the job left to delete in the background is gone before the next figure is taken.
  engine::wait_for_background_removals();
  if (!r) {
    std::fprintf(stderr, "update_bench: %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("%.6f %.3f %.3f %llu", f.seconds, f.idle_mib, f.peak_mib,
              static_cast<unsigned long long>(f.read));
  for (int i = 0; i < 4; ++i) std::printf(" %.6f %.3f", f.phase_seconds[i], f.phase_peak_mib[i]);
  std::printf("\n");
  return 0;
}

// `wrap`: words to put in front of the job's command line.
JobFigures job(const std::string& feed, const fs::path& dir, const fs::path& key_file, const fs::path& out,
               const std::vector<std::string>& wrap = {}) {
  std::vector<std::string> args = wrap;
  for (const std::string& a : {fs::canonical("/proc/self/exe").string(), std::string("--job"), feed,
                               dir.string(), key_file.string()})
    args.push_back(a);
  run_to_file(args, out);
  JobFigures f;
  std::ifstream in(out);
  unsigned long long read = 0;
  in >> f.seconds >> f.idle_mib >> f.peak_mib >> read;
  for (int i = 0; i < 4; ++i) in >> f.phase_seconds[i] >> f.phase_peak_mib[i];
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
  int rounds = 5;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  if (sizes.empty()) sizes = {10000, 50000};
  std::vector<std::string> wrap;
  if (const char* w = std::getenv("UPDATE_BENCH_WRAP")) {
    std::istringstream words(w);
    for (std::string word; words >> word;) wrap.push_back(word);
  }
  const std::string where = machine();
  std::printf("machine: %s\n", where.c_str());

  const fs::path root = temp_root("update-bench");
  const FeedKey key = make_feed_key(root);
  const fs::path key_file = root / "seed.pub";
  StaticServer server(root / "www");
  const fs::path out = root / "job.out";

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

    std::printf("\n-- unchanged update of %zu files (%s; %s) --\n", n, where.c_str(), loadavg().c_str());
    std::vector<double> ours, walk, peaks, idles;
    JobFigures last;
    for (int i = 0; i < rounds; ++i) {
      last = job(feed, game, key_file, out, wrap);
      const double w = best_of(1, [&] { run_quiet({"find", game.string(), "-printf", "%s %T@\\n"}); });
      ours.push_back(last.seconds);
      walk.push_back(w);
      peaks.push_back(last.peak_mib - last.idle_mib);
      idles.push_back(last.idle_mib);
      std::printf("  pair %d: update %.3f s, stat walk %.3f s, peak %.1f MiB above idle %.1f MiB\n", i,
                  last.seconds, w, last.peak_mib - last.idle_mib, last.idle_mib);
      std::printf("          ");
      for (int k = 0; k < 4; ++k)
        std::printf(" %s %.3f s (peak so far %.1f MiB)", PHASES[k], last.phase_seconds[k],
                    last.phase_peak_mib[k] - last.idle_mib);
      std::printf("\n");
    }
    const double t = median(ours), w = median(walk);
    std::printf("update (median)                %.3f s\n", t);
    std::printf("find -printf stat walk (median) %.3f s\n", w);
    std::printf("ratio update / stat walk: %.2f   (goal <= 2)\n", t / w);
    std::printf("peak above idle (median): %.1f MiB (idle %.1f MiB), %.2f KB a file   (goal <= 0.5 KB)\n",
                median(peaks), median(idles), median(peaks) * 1048576.0 / 1000.0 / static_cast<double>(n));
    // The manifest (of `manifest` bytes) and its signature come over a socket, which the count of
    // bytes read leaves out; of files the job reads "installed.json" and nothing else.
    const long long extra = static_cast<long long>(last.read) - static_cast<long long>(state);
    std::printf(
        "bytes read from files: %llu = installed.json (%llu) %+lld   (goal: installed.json once, no "
        "content; the content is %llu, the manifest %llu over the socket)\n",
        static_cast<unsigned long long>(last.read), static_cast<unsigned long long>(state), extra,
        static_cast<unsigned long long>(content), static_cast<unsigned long long>(manifest));
    std::printf("(%s)\n", loadavg().c_str());
    fs::remove_all(game);
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
