// A whole install from a feed on 127.0.0.1 beside the raw work of peers on the same feed: every chunk
// object fetched with `curl --parallel --parallel-max 6`, then decompressed with `zstd -d`, in turn
// with the install round after round. Then an update after a one-byte change in the large file and
// a repair after one damaged byte (the unchanged update is update_bench's). Last, installs until
// the game is on the disk (the job, then `sync`), each from a cold cache, beside `cp` of the
// installed game, then `sync`: a game of one file of GIB GiB and one of 16 files of 128 MiB, with
// the job's phases and the bytes each side sent to the disk beside the game's size.
//
//   install_bench [LARGE_MIB] [SMALL_FILES] [ROUNDS] [GIB]   default 768 MiB, 1200 small files
//                                                            (about 1.4 GiB), 3 rounds, 2 GiB
//   install_bench synced [ROUNDS] [GIB]                      the installs until on the disk alone
//
// The page cache is dropped before each of those runs when the program may (as root); it says so
// when it may not. Goals: the tree's install within 0.8x of curl + zstd (medians), peak memory
// under 256 MiB; one chunk fetched for the one-byte update and for the repair; the one-file install
// until on the disk within 1.5x cp + sync, the 16 files no worse than before the job synced its
// parts (2.1x cp -r + sync where that was measured, docs/disk.md). The feed is served by a small
// sendfile server inside this program, so that neither side waits on a slow server.
#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>

#include "bench/bench_feed.h"
#include "bench/cold_disk.h"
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

std::uint64_t free_bytes(const fs::path& at) {
  struct statvfs v {};
  if (::statvfs(at.c_str(), &v) != 0) die("statvfs " + at.string());
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

double gib(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1u << 30);
}

// A game to install until it is on the disk: `count` files of `mib` MiB each.
struct SyncedGame {
  std::string name;
  std::size_t count;
  std::size_t mib;
};

// Round after round, each from a cold cache: the install and then `sync`, beside `cp` (`cp -r` for
// a tree) of the installed game and then `sync`; medians, the phases, and the bytes each sent to
// the disk beside the game's size.
void synced_installs(const fs::path& root, const FeedKey& key, const StaticServer& server,
                     const Installer& installer, const std::vector<SyncedGame>& games, int rounds) {
  const bool cold = drop_page_cache();
  std::printf(
      "\n-- installs until on the disk (the job, then sync) beside cp, then sync; %s; %d rounds (%s) --\n",
      cold ? "page cache dropped before each run" : "page cache NOT dropped (needs root): warm cache", rounds,
      loadavg().c_str());
  for (const SyncedGame& g : games) {
    const std::uint64_t size = static_cast<std::uint64_t>(g.count) * g.mib << 20;
    // At most the feed, the chunk store, the game and its copy at once, and some room.
    const std::uint64_t need = 4 * size + (2ull << 30);
    if (free_bytes(root) < need) {
      std::printf("  %s: skipped, %.1f GiB free of the %.1f GiB it needs\n", g.name.c_str(),
                  gib(free_bytes(root)), gib(need));
      continue;
    }
    const fs::path src = root / "synced-src", feed_dir = root / "www/synced", game = root / "synced-game";
    for (std::size_t i = 0; i < g.count; ++i)
      write_random(
          src / (g.count == 1 ? std::string("bin/game.pck") : "data/pack" + std::to_string(i) + ".pck"),
          static_cast<std::size_t>(g.mib) << 20, 4242 + i);
    if (g.count > 1) write_random(src / "bin/game.pck", 1u << 20, 4241);
    make_feed(key.seed, src, feed_dir, "1.0");
    fs::remove_all(src);
    std::vector<double> installs, cps, syncs, cp_syncs, repairs, scans, cats, b3sums;
    std::vector<std::uint64_t> written, cp_written;
    std::vector<std::pair<std::string, double>> phases;
    for (int round = 0; round < rounds; ++round) {
      drop_page_cache();
      const std::uint64_t w0 = disk_written();
      const double cpu0 = cpu_seconds();
      const auto t0 = Clock::now();
      auto ph = installer.run(server.url("synced/"), game, false);
      const auto t1 = Clock::now();
      ::sync();
      const auto t2 = Clock::now();
      engine::wait_for_background_removals();
      written.push_back(disk_written() - w0);
      const double cpu = cpu_seconds() - cpu0;
      installs.push_back(std::chrono::duration<double>(t2 - t0).count());
      syncs.push_back(std::chrono::duration<double>(t2 - t1).count());
      ph.emplace_back("sync", syncs.back());
      if (round == 0) phases = ph;

      if (g.count == 1) {
        // A repair of the installed file from a cold cache beside reading it and hashing it.
        const std::string file = (game / "bin/game.pck").string();
        drop_page_cache();
        const auto r0 = Clock::now();
        const auto repair = installer.run(server.url("synced/"), game, true);
        repairs.push_back(std::chrono::duration<double>(Clock::now() - r0).count());
        for (const auto& [phase, seconds] : repair)
          if (phase == "scan") scans.push_back(seconds);
        drop_page_cache();
        cats.push_back(run_counting_writes({"cat", file}).seconds);
        drop_page_cache();
        b3sums.push_back(run_counting_writes({"b3sum", "--num-threads", "1", file}).seconds);
        std::printf(
            "  %s, round %d: repair %.2f s (its scan %.2f s), cat %.2f s, b3sum (1 thread) %.2f s   (%s)\n",
            g.name.c_str(), round, repairs.back(), scans.empty() ? 0.0 : scans.back(), cats.back(),
            b3sums.back(), loadavg().c_str());
      }

      drop_page_cache();
      const fs::path copied = root / "synced-copy";
      const PeerRun cp = g.count == 1
                             ? run_counting_writes({"cp", (game / "bin/game.pck").string(), copied.string()})
                             : run_counting_writes({"cp", "-r", game.string(), copied.string()});
      const auto c1 = Clock::now();
      ::sync();
      cp_syncs.push_back(std::chrono::duration<double>(Clock::now() - c1).count());
      cps.push_back(cp.seconds + cp_syncs.back());
      cp_written.push_back(cp.written);
      std::printf(
          "  %s, round %d: install %.2f s (%s), %.2f GiB written, CPU %.2f s (the feed server's too);"
          " cp %.2f s (sync %.2f s), %.2f GiB written, CPU %.2f s   (%s)\n",
          g.name.c_str(), round, installs.back(), phase_text(ph).c_str(), gib(written.back()), cpu,
          cps.back(), cp_syncs.back(), gib(cp_written.back()), cp.cpu, loadavg().c_str());
      fs::remove_all(copied);
      fs::remove_all(game);
      ::sync();
    }
    const double t = median(installs), c = median(cps);
    std::printf(
        "  %s (%.2f GiB): install until on the disk %.2f s (its sync %.2f s), %.2f GiB written;"
        " cp + sync %.2f s (its sync %.2f s), %.2f GiB written; install / cp %.2f\n",
        g.name.c_str(), gib(size), t, median(syncs), gib(median(written)), c, median(cp_syncs),
        gib(median(cp_written)), t / c);
    if (!repairs.empty() && !scans.empty())
      std::printf(
          "  %s: repair from a cold cache %.2f s, its scan %.2f s; cat %.2f s, b3sum (1 thread) %.2f s;"
          " scan / cat %.2f, scan / b3sum %.2f\n",
          g.name.c_str(), median(repairs), median(scans), median(cats), median(b3sums),
          median(scans) / median(cats), median(scans) / median(b3sums));
    fs::remove_all(feed_dir);
    ::sync();
  }
  std::printf(
      "goals: one file within 1.5x cp + sync; the 16 files no worse than before the job synced its parts"
      " (2.1x, docs/disk.md)   (%s)\n",
      loadavg().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  // "synced [ROUNDS] [GIB]": only the installs until on the disk.
  const bool synced_only = argc > 1 && std::string_view(argv[1]) == "synced";
  const int shift = synced_only ? 2 : 3;
  const auto [large_mib, small] = tree_size_args(synced_only ? 1 : argc, argv);
  const int rounds = argc > shift ? std::atoi(argv[shift]) : 3;
  const std::size_t one_gib = argc > shift + 1 ? std::strtoull(argv[shift + 1], nullptr, 10) : 2;
  const std::vector<SyncedGame> synced = {
      {"one file of " + std::to_string(one_gib) + " GiB", 1, one_gib << 10},
      {"16 files of 128 MiB", 16, 128}};
  print_machine();
  const fs::path root = temp_root("install-bench");
  const FeedKey key = make_feed_key(root);
  const fs::path& seed = key.seed;

  StaticServer server(root / "www");
  auto client = net::make_http_client(
      {.user_agent = "TarvessinLauncher/0.1.0", .connect_timeout_s = 15, .read_timeout_s = 60});
  if (!client) {
    std::fprintf(stderr, "install_bench: %s\n", client.error().text().c_str());
    return 1;
  }
  const Installer installer{*client, key.public_key};
  if (synced_only) {
    synced_installs(root, key, server, installer, synced, rounds);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
  }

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
  synced_installs(root, key, server, installer, synced, rounds);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
