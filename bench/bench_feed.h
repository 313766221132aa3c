#pragma once
// What the benchmarks that run whole jobs share: a small sendfile server for a feed folder on
// 127.0.0.1 (so that neither side waits on a slow server), the project's feed builder and its key,
// the process's read and peak-memory counters, the machine's load, and one job run with its phase
// times.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "bench/bench_tree.h"
#include "engine/feed.h"
#include "engine/install.h"
#include "platform/game_folder.h"

namespace bench_tree {

// The game folder at `dir` as a job opens it (created when missing).
inline platform::GameFolder game_folder(const fs::path& dir) {
  auto f = platform::GameFolder::create(dir);
  if (!f) die("open " + dir.string() + ": " + f.error().text());
  return std::move(*f);
}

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

inline fs::path self_dir() {
  return fs::canonical("/proc/self/exe").parent_path();
}

// The feed of `src` in `feed`, signed with the key in `seed`, built by the project's feed builder.
inline void make_feed(const fs::path& seed, const fs::path& src, const fs::path& feed,
                      const std::string& version) {
  run_quiet({(self_dir() / "make-feed").string(), "--key", seed.string(), "--version", version, "--built",
             "2026-12-01", "--exe", "bin/game.pck", src.string(), feed.string()});
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// Bytes this process has read through read(2) and the like (files and sockets).
inline std::uint64_t rchar() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// One size line of /proc/self/status ("VmRSS:", "VmHWM:", ...) in MiB.
inline double status_mib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == field) {
      double kb = 0;
      in >> kb;
      return kb / 1024.0;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// The peak resident size since the last reset (VmHWM), and its reset through clear_refs.
inline double vm_hwm_mib() {
  return status_mib("VmHWM:");
}

inline void reset_hwm() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

struct Installer {
  net::HttpClient client;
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

// The signing key's seed file and its public half as `install_game` takes it.
struct FeedKey {
  fs::path seed;
  std::string public_key;
};

inline FeedKey make_feed_key(const fs::path& root) {
  FeedKey k{root / "seed", {}};
  run_quiet({(self_dir() / "make-feed").string(), "--gen-key", k.seed.string()});
  const fs::path pub_file = root / "seed.pub";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, pub_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = {(self_dir() / "make-feed").string(), "--public-key", "--key",
                                   k.seed.string()};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) die("make-feed");
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  waitpid(pid, &st, 0);
  k.public_key = read_text(pub_file);
  return k;
}

// The 1-minute, 5-minute and 15-minute load averages and the running/total tasks, as /proc has them.
inline std::string loadavg() {
  std::string t = read_text("/proc/loadavg");
  return "load " + t.substr(0, t.rfind(' '));
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench_tree
