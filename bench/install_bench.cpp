// A whole install from a feed on 127.0.0.1 beside the raw work of peers on the same feed: every chunk
// object fetched with `curl --parallel --parallel-max 6`, then decompressed with `zstd -d`. Then an
// update after a one-byte change in the large file, an update of an unchanged install of 10,000
// files, and a repair after one damaged byte.
//
//   install_bench [LARGE_MIB] [SMALL_FILES]    default 768 MiB and 1200 small files (about 1.2 GiB)
//
// Goals: the install within 1.5x of curl + zstd, peak memory under 256 MiB; one chunk fetched for
// the one-byte update and for the repair; the unchanged update of 10,000 files under one second
// without reading any file's content. Build with -DCMAKE_BUILD_TYPE=Release. The feed is served by
// a small sendfile server inside this program, so that neither side waits on a slow server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "bench/bench_tree.h"
#include "engine/feed.h"
#include "engine/install.h"
#include "engine/installed.h"

namespace {

using namespace bench_tree;

// HTTP/1.1 GET with keep-alive for the files under `root`; one thread per connection.
class StaticServer {
 public:
  explicit StaticServer(fs::path root) : root_(std::move(root)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      die("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }
  std::string url(const std::string& rel) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + rel;
  }
  std::uint64_t chunk_requests() const { return chunks_.load(); }
  void reset_count() { chunks_ = 0; }

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([this, c] { serve(c); }).detach();
    }
  }

  void serve(int c) {
    std::string buf;
    char tmp[8192];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      const std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      std::istringstream line(head);
      std::string method, path;
      line >> method >> path;
      if (path.find("/chunks/") != std::string::npos) ++chunks_;
      const fs::path file = root_ / path.substr(1);
      const int f = path.find("..") == std::string::npos ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
      struct stat st {};
      if (f < 0 || ::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (f >= 0) ::close(f);
        const std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
        continue;
      }
      const std::string r = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) + "\r\n\r\n";
      ::send(c, r.data(), r.size(), MSG_NOSIGNAL | MSG_MORE);
      off_t off = 0;
      while (off < st.st_size)
        if (::sendfile(c, f, &off, static_cast<std::size_t>(st.st_size - off)) <= 0) break;
      ::close(f);
    }
  }

  fs::path root_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<std::uint64_t> chunks_{0};
};

fs::path self_dir() {
  return fs::canonical("/proc/self/exe").parent_path();
}

// The feed of `src` in `feed`, signed with the key in `seed`, built by the project's feed builder.
void make_feed(const fs::path& seed, const fs::path& src, const fs::path& feed, const std::string& version) {
  run_quiet({(self_dir() / "make-feed").string(), "--key", seed.string(), "--version", version, "--built",
             "2026-12-01", "--exe", "bin/game.pck", src.string(), feed.string()});
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// Bytes this process has read through read(2) and the like (files and sockets).
std::uint64_t rchar() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// The peak resident size since the last reset (VmHWM), and its reset through clear_refs.
double vm_hwm_mib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      double kb = 0;
      in >> kb;
      return kb / 1024.0;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

void reset_hwm() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

struct Installer {
  engine::HttpClient client;
  std::string key;
  std::shared_ptr<std::map<std::string, double>> peaks_ = std::make_shared<std::map<std::string, double>>();

  // Runs one job and gives the seconds spent in each phase, in phase order.
  std::vector<std::pair<std::string, double>> run(const std::string& feed, const fs::path& dir,
                                                  bool repair) const {
    const std::atomic<bool> no_cancel{false};
    auto cancel = std::shared_ptr<const std::atomic<bool>>(std::shared_ptr<void>(), &no_cancel);
    auto phases = std::make_shared<std::vector<std::pair<std::string, Clock::time_point>>>();
    auto callback = std::make_shared<const engine::ProgressCallback>(
        [phases, peaks = peaks_](std::string_view phase, std::uint64_t, std::uint64_t, std::uint64_t) {
          if (phases->empty() || phases->back().first != phase) {
            // The peak of the phase that just ended, then a fresh count for the next one.
            if (!phases->empty())
              (*peaks)[phases->back().first] = std::max((*peaks)[phases->back().first], vm_hwm_mib());
            reset_hwm();
            phases->emplace_back(std::string(phase), Clock::now());
          }
        });
    auto r = engine::install_game(feed, dir, repair, callback, cancel, client, key);
    if (!r) {
      std::fprintf(stderr, "install_bench: %s\n", r.error().text().c_str());
      std::exit(1);
    }
    const auto end = Clock::now();
    std::vector<std::pair<std::string, double>> out;
    for (std::size_t i = 0; i < phases->size(); ++i) {
      const auto until = i + 1 < phases->size() ? (*phases)[i + 1].second : end;
      out.emplace_back((*phases)[i].first,
                       std::chrono::duration<double>(until - (*phases)[i].second).count());
    }
    return out;
  }
};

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
  const fs::path root = temp_root("install-bench");
  const fs::path seed = root / "seed";
  run_quiet({(self_dir() / "make-feed").string(), "--gen-key", seed.string()});
  const fs::path pub_file = root / "seed.pub";
  {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, pub_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {(self_dir() / "make-feed").string(), "--public-key", "--key",
                                     seed.string()};
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) die("make-feed");
    int st = 0;
    waitpid(pid, &st, 0);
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

  StaticServer server(root / "www");
  auto client = engine::make_http_client(
      {.user_agent = "TarvessinLauncher/0.1.0", .connect_timeout_s = 15, .read_timeout_s = 60});
  if (!client) {
    std::fprintf(stderr, "install_bench: %s\n", client.error().text().c_str());
    return 1;
  }
  const Installer installer{*client, read_text(pub_file)};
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

  // The install, fresh each time.
  const fs::path game = root / "game";
  std::vector<std::pair<std::string, double>> install_phases;
  double best_install = 1e300;
  const double t_install = best_of(
      2,
      [&] {
        const auto t0 = Clock::now();
        auto phases = installer.run(feed, game, false);
        const double t = std::chrono::duration<double>(Clock::now() - t0).count();
        if (t < best_install) {
          best_install = t;
          install_phases = std::move(phases);
        }
      },
      [&] {
        std::error_code ec;
        fs::remove_all(game, ec);
      });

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
  double t_curl = 1e300, t_zstd = 1e300;
  for (int i = 0; i < 2; ++i) {
    std::error_code ec;
    fs::remove_all(fetched, ec);
    fs::create_directories(fetched);
    t_curl = std::min(t_curl, best_of(1, [&] {
                        run_quiet({"curl", "--parallel", "--parallel-max", "6", "--no-progress-meter", "-K",
                                   config.string()});
                      }));
    t_zstd = std::min(t_zstd, best_of(1, [&] { run_quiet(zstd_args); }));
  }
  const double t_peers = t_curl + t_zstd;
  print_rate("install (fresh)", static_cast<double>(tree.bytes), t_install);
  std::printf("  phases: %s\n", phase_text(install_phases).c_str());
  print_rate("curl --parallel-max 6 (every chunk object)", static_cast<double>(packed), t_curl);
  print_rate("zstd -d (every chunk object)", static_cast<double>(packed), t_zstd);
  std::printf("ratio install / (curl + zstd): %.2f   (goal <= 1.5)\n", t_install / t_peers);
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

  // An update of an unchanged install of 10,000 files.
  const fs::path many_src = root / "many-src";
  std::uint64_t many_bytes = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::size_t size = 1024 + static_cast<std::size_t>(i % 7) * 512;
    write_random(many_src / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".dat"), size,
                 5000 + i);
    many_bytes += size;
  }
  fs::create_directories(many_src / "bin");
  write_random(many_src / "bin/game.pck", 4096, 1);
  const fs::path many_feed = root / "www/many";
  make_feed(seed, many_src, many_feed, "1.0");
  const fs::path many_game = root / "many-game";
  installer.run(server.url("many/"), many_game, false);
  server.reset_count();
  const std::uint64_t read_before = rchar();
  const double t_same = best_of(1, [&] { installer.run(server.url("many/"), many_game, false); });
  const std::uint64_t read = rchar() - read_before;
  const std::uint64_t state = fs::file_size(engine::installed_json_path(many_game));
  const std::uint64_t manifest = fs::file_size(many_feed / "manifest.json");
  std::printf("unchanged update of 10,000 files: %.3f s   (goal < 1 s), chunks fetched: %llu\n", t_same,
              static_cast<unsigned long long>(server.chunk_requests()));
  // "installed.json" is read by the scan and again by the apply step; the manifest comes over HTTP.
  const std::uint64_t expected = 2 * state + manifest;
  std::printf(
      "  bytes read: %llu = 2 x installed.json (%llu) + manifest (%llu) %+lld; the files' content (%llu) "
      "is %s\n",
      static_cast<unsigned long long>(read), static_cast<unsigned long long>(state),
      static_cast<unsigned long long>(manifest),
      static_cast<long long>(read) - static_cast<long long>(expected),
      static_cast<unsigned long long>(many_bytes), read < expected + many_bytes / 100 ? "not read" : "READ");

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
