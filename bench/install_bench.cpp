// A whole install from a feed on 127.0.0.1 beside the raw work of peers on the same feed: every chunk
// object fetched with `curl --parallel --parallel-max 6`, then decompressed with `zstd -d`, in turn
// with the install round after round. Then an update after a one-byte change in the large file and
// a repair after one damaged byte. (The unchanged update is update_bench's.)
//
//   install_bench [LARGE_MIB] [SMALL_FILES] [ROUNDS]    default 768 MiB, 1200 small files (about
//                                                       1.2 GiB) and 3 rounds
//
// Goals: the install within 1.0x of curl + zstd (medians), peak memory under 256 MiB; one chunk
// fetched for the one-byte update and for the repair. The feed is served by a small sendfile
// server inside this program, so that neither side waits on a slow server.
#include <cstdio>
#include <cstdlib>

#include "bench/bench_feed.h"
#include "engine/installed.h"

namespace {

using namespace bench_tree;

std::string phase_text(const std::vector<std::pair<std::string, double>>& phases) {
  std::string out;
  char buf[64];
  for (const auto& [name, s] : phases) {
    if (name == "done") continue;
    std::snprintf(buf, sizeof buf, "%s%s %.2f s", out.empty() ? "" : ", ", name.c_str(), s);
    out += buf;
  }
  return out;
}

void flip_byte(const fs::path& file, std::uint64_t at) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  std::uint8_t b = 0;
  if (fd < 0 || ::pread(fd, &b, 1, static_cast<off_t>(at)) != 1) die("read " + file.string());
  b ^= 0x5a;
  if (::pwrite(fd, &b, 1, static_cast<off_t>(at)) != 1) die("write " + file.string());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const auto [large_mib, small] = tree_size_args(argc, argv);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  print_machine();
  const fs::path root = temp_root("install-bench");
  const FeedKey key = make_feed_key(root);
  const fs::path& seed = key.seed;

  std::printf("making the game and its feed in %s ...\n", root.c_str());
  const fs::path src = root / "src";
  Tree tree = make_tree(src, large_mib, small);
  // Some files twice: their chunks are shared and fetched once.
  for (std::size_t i = 1; i < tree.files.size() && i <= 40; ++i) {
    const fs::path to = src / "shared" / tree.files[i].path;
    fs::create_directories(to.parent_path());
    fs::copy_file(src / tree.files[i].path, to);
    tree.bytes += tree.files[i].size;
  }
  const fs::path feed_dir = root / "www/feed";
  make_feed(seed, src, feed_dir, "1.0");
  warm(feed_dir);

  StaticServer server(root / "www");
  auto client = engine::make_http_client(
      {.user_agent = "TarvessinLauncher/0.1.0", .connect_timeout_s = 15, .read_timeout_s = 60});
  if (!client) {
    std::fprintf(stderr, "install_bench: %s\n", client.error().text().c_str());
    return 1;
  }
  const Installer installer{*client, key.public_key};
  const std::string feed = server.url("feed/");

  std::vector<fs::path> objects;
  std::uint64_t packed = 0;
  for (const auto& e : fs::recursive_directory_iterator(feed_dir / "chunks"))
    if (e.is_regular_file()) {
      objects.push_back(e.path());
      packed += e.file_size();
    }
  std::printf("game: %zu files, %.0f MiB; feed: %zu chunk objects, %.0f MiB\n", tree.files.size() + 40,
              static_cast<double>(tree.bytes) / 1048576.0, objects.size(),
              static_cast<double>(packed) / 1048576.0);

  // The peers: every object fetched, six at a time, then decompressed.
  const fs::path fetched = root / "fetched";
  const fs::path config = root / "curl.cfg";
  {
    std::ofstream cfg(config);
    for (const fs::path& o : objects)
      cfg << "url = \"" << feed << fs::relative(o, feed_dir).string() << "\"\noutput = \""
          << (fetched / o.filename()).string() << "\"\n";
  }
  std::vector<std::string> zstd_args = {"zstd", "-d", "-q", "-f"};
  for (const fs::path& o : objects) zstd_args.push_back((fetched / o.filename()).string());

  // A fresh install and the peers in turn, round after round; medians.
  const fs::path game = root / "game";
  std::printf("\n-- fresh install (%s) --\n", loadavg().c_str());
  std::vector<double> installs, curls, zstds, peers;
  std::vector<std::pair<std::string, double>> install_phases;
  for (int round = 0; round < rounds; ++round) {
    std::error_code ec;
    fs::remove_all(game, ec);
    const auto t0 = Clock::now();
    auto phases = installer.run(feed, game, false);
    installs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (round == 0) install_phases = std::move(phases);
    fs::remove_all(fetched, ec);
    fs::create_directories(fetched);
    curls.push_back(best_of(1, [&] {
      run_quiet({"curl", "--parallel", "--parallel-max", "6", "--no-progress-meter", "-K", config.string()});
    }));
    zstds.push_back(best_of(1, [&] { run_quiet(zstd_args); }));
    peers.push_back(curls.back() + zstds.back());
    fs::remove_all(fetched, ec);
    std::printf("  round %d: install %.2f s, curl %.2f s + zstd %.2f s\n", round, installs.back(),
                curls.back(), zstds.back());
  }
  const double t_install = median(installs), t_peers = median(peers);
  print_rate("install (fresh, median)", static_cast<double>(tree.bytes), t_install);
  std::printf("  phases (first round): %s\n", phase_text(install_phases).c_str());
  print_rate("curl --parallel-max 6 (every chunk object)", static_cast<double>(packed), median(curls));
  print_rate("zstd -d (every chunk object)", static_cast<double>(packed), median(zstds));
  std::printf("ratio install / (curl + zstd): %.2f   (goal <= 1.0)\n", t_install / t_peers);
  std::printf("(%s)\n", loadavg().c_str());
  double peak = 0;
  for (const auto& [phase, mib] : *installer.peaks_) peak = std::max(peak, mib);
  std::printf("peak resident memory of the installs: %.1f MiB   (goal < 256); by phase:", peak);
  for (const char* phase : {"scan", "download", "apply"})
    std::printf(" %s %.1f MiB", phase, (*installer.peaks_)[phase]);
  std::printf("\n");

  // An update after one changed byte in the middle of the large file.
  flip_byte(src / tree.files[0].path, tree.files[0].size / 2);
  make_feed(seed, src, feed_dir, "1.1");
  server.reset_count();
  const double t_update = best_of(1, [&] { installer.run(feed, game, false); });
  std::printf("update after a one-byte change:   %.3f s, chunks fetched: %llu   (goal: 1)\n", t_update,
              static_cast<unsigned long long>(server.chunk_requests()));

  // A repair after one damaged byte on disk.
  flip_byte(game / tree.files[0].path, tree.files[0].size / 3);
  server.reset_count();
  const double t_repair = best_of(1, [&] { installer.run(feed, game, true); });
  std::printf("repair after one damaged byte:    %.3f s, chunks fetched: %llu   (goal: 1)\n", t_repair,
              static_cast<unsigned long long>(server.chunk_requests()));

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
