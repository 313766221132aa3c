// A whole install from a feed on 127.0.0.1 beside the raw work of peers on the same feed: every chunk
// object fetched with `curl --parallel --parallel-max 6`, then decompressed with `zstd -d`, in turn
// with the install round after round. Then an update after a one-byte change in the large file and
// a repair after one damaged byte (the unchanged update is update_bench's). Last, installs of a game
// of one file of each of SIZES GiB, each beside a plain `cp` of the installed file, to show how the
// time per GiB grows once the kernel's dirty-page limit makes every writer wait for the disk.
//
//   install_bench [LARGE_MIB] [SMALL_FILES] [ROUNDS] [SIZES]    default 768 MiB, 1200 small files
//                                                               (about 1.4 GiB), 3 rounds and sizes
//                                                               "1,2" (e.g. "1,2,4,8")
//
// Goals: the tree's install within 0.8x of curl + zstd (medians), peak memory under 256 MiB; one
// chunk fetched for the one-byte update and for the repair; the one-file installs' time per GiB
// growing no faster than cp's, and the largest within 3x cp's. The feed is served by a small
// sendfile server inside this program, so that neither side waits on a slow server.
#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>

#include "bench/bench_feed.h"
#include "engine/background_removal.h"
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

std::vector<std::size_t> size_list(const char* text) {
  std::vector<std::size_t> sizes;
  for (std::string list = text; !list.empty();) {
    const std::size_t comma = list.find(',');
    sizes.push_back(std::strtoull(list.substr(0, comma).c_str(), nullptr, 10));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  return sizes;
}

std::uint64_t free_bytes(const fs::path& at) {
  struct statvfs v {};
  if (::statvfs(at.c_str(), &v) != 0) die("statvfs " + at.string());
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

// A game of one file of each size: its feed, then round after round the install and a plain copy
// of the installed file, each from a disk with nothing left to write back; medians.
void one_file_installs(const fs::path& root, const FeedKey& key, const StaticServer& server,
                       const Installer& installer, const std::vector<std::size_t>& sizes, int rounds) {
  std::printf("\n-- one file of each size: install beside cp of the installed file, %d rounds (%s) --\n",
              rounds, loadavg().c_str());
  double first = 0, first_cp = 0;
  for (const std::size_t gib : sizes) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(gib) << 30;
    // At most the feed, the chunk store and the game at once, and the copy after the store went.
    const std::uint64_t need = 3 * bytes + (2ull << 30);
    if (free_bytes(root) < need) {
      std::printf("  %zu GiB: skipped, %.1f GiB free of the %.1f GiB it needs\n", gib,
                  static_cast<double>(free_bytes(root)) / (1u << 30), static_cast<double>(need) / (1u << 30));
      continue;
    }
    const fs::path src = root / "one-src", feed_dir = root / "www/one", game = root / "one-game";
    write_random(src / "bin/game.pck", bytes, 4242 + gib);
    make_feed(key.seed, src, feed_dir, "1.0");
    fs::remove_all(src);
    warm(feed_dir);
    std::vector<double> installs, cps;
    for (int round = 0; round < rounds; ++round) {
      ::sync();
      const auto t0 = Clock::now();
      const auto phases = installer.run(server.url("one/"), game, false);
      installs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      const double gone = best_of(1, [] { engine::wait_for_background_removals(); });
      ::sync();
      const fs::path copied = root / "one-copy.pck";
      cps.push_back(best_of(1, [&] {
        run_quiet({"cp", (game / "bin/game.pck").string(), copied.string()});
      }));
      std::printf(
          "  %zu GiB, round %d: install %.2f s (%s; the chunk store deleted %.2f s after the answer),"
          " cp %.2f s   (%s)\n",
          gib, round, installs.back(), phase_text(phases).c_str(), gone, cps.back(), loadavg().c_str());
      ::sync();
      fs::remove(copied);
      fs::remove_all(game);
    }
    const double t = median(installs), c = median(cps);
    const double per = t / static_cast<double>(gib), cp_per = c / static_cast<double>(gib);
    if (first == 0) first = per, first_cp = cp_per;
    std::printf(
        "  %zu GiB: install %.2f s per GiB (%.2fx the first size's), cp %.2f s per GiB (%.2fx);"
        " install / cp %.2f\n",
        gib, per, per / first, cp_per, cp_per / first_cp, t / c);
    fs::remove_all(feed_dir);
    ::sync();
  }
  std::printf("goals: per GiB growing no faster than cp's; the largest size's install <= 3x its cp   (%s)\n",
              loadavg().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const auto [large_mib, small] = tree_size_args(argc, argv);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::vector<std::size_t> sizes = size_list(argc > 4 ? argv[4] : "1,2");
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
  std::vector<double> installs, gones, curls, zstds, peers;
  std::vector<std::pair<std::string, double>> install_phases;
  for (int round = 0; round < rounds; ++round) {
    std::error_code ec;
    fs::remove_all(game, ec);
    const auto t0 = Clock::now();
    auto phases = installer.run(feed, game, false);
    installs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // The store's deletion goes on after the job's answer; the peers run once it is over.
    gones.push_back(best_of(1, [] { engine::wait_for_background_removals(); }));
    if (round == 0) install_phases = std::move(phases);
    fs::remove_all(fetched, ec);
    fs::create_directories(fetched);
    curls.push_back(best_of(1, [&] {
      run_quiet({"curl", "--parallel", "--parallel-max", "6", "--no-progress-meter", "-K", config.string()});
    }));
    zstds.push_back(best_of(1, [&] { run_quiet(zstd_args); }));
    peers.push_back(curls.back() + zstds.back());
    fs::remove_all(fetched, ec);
    std::printf(
        "  round %d: install %.2f s (its chunk store deleted %.2f s later), curl %.2f s + zstd %.2f s\n",
        round, installs.back(), gones.back(), curls.back(), zstds.back());
  }
  const double t_install = median(installs), t_peers = median(peers);
  print_rate("install (fresh, median)", static_cast<double>(tree.bytes), t_install);
  std::printf("  phases (first round): %s\n", phase_text(install_phases).c_str());
  print_rate("curl --parallel-max 6 (every chunk object)", static_cast<double>(packed), median(curls));
  print_rate("zstd -d (every chunk object)", static_cast<double>(packed), median(zstds));
  std::printf("ratio install / (curl + zstd): %.2f   (goal <= 0.8)\n", t_install / t_peers);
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

  fs::remove_all(game);
  fs::remove_all(src);
  fs::remove_all(feed_dir);
  one_file_installs(root, key, server, installer, sizes, rounds);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
