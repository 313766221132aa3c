#include "shell/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <format>
#include <thread>

#include "base/json.h"
#include "platform/folders.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_HANDOVER = 1 << 20;
// How long a second start tries to hand over before it gives up.
constexpr auto HANDOVER_WAIT = std::chrono::seconds(10);
// How long a hand-over connection may take to deliver its message.
constexpr auto HANDOVER_SILENCE = std::chrono::milliseconds(3000);
// Hand-over connections open at once; a real second start needs one, briefly.
constexpr int MAX_OPEN_HANDOVERS = 16;
// The pause in accepting after accept failed, typically for lack of descriptors.
constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(250);

base::Error os_err(const std::string& what) {
  return base::last_os_error().wrap(what);
}

// A folder of ours, not a link, and closed to everyone else; a folder of ours with a wider mode is
// narrowed, anything else is refused.
base::Result<void> check_private_dir(const fs::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::fail(os_err("cannot create " + dir.string()));
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return base::fail(os_err("cannot inspect " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return base::fail(dir.string() + " is not a folder");
  if (st.st_uid != getuid()) return base::fail(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
    return base::fail(os_err("cannot restrict " + dir.string()));
  return {};
}

bool peer_is_us(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// A socket's address holds at most 107 bytes of path. A longer one is reached through a descriptor
// of its folder: "/proc/self/fd/N/instance.sock" names the same file whatever the folder's path.
struct SocketAddress {
  sockaddr_un addr{};
  int dir_fd = -1;  // the folder, held while the address is in use
  SocketAddress() = default;
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;
  ~SocketAddress() {
    if (dir_fd >= 0) close(dir_fd);
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

base::Result<void> socket_address(const fs::path& path, SocketAddress& out) {
  out.addr.sun_family = AF_UNIX;
  std::string text = path.native();
  if (text.size() >= sizeof out.addr.sun_path) {
    out.dir_fd = open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out.dir_fd < 0) return base::fail(os_err("cannot open " + path.parent_path().string()));
    text = "/proc/self/fd/" + std::to_string(out.dir_fd) + "/" + path.filename().string();
    if (text.size() >= sizeof out.addr.sun_path) return base::fail("socket path too long: " + path.string());
  }
  std::memcpy(out.addr.sun_path, text.c_str(), text.size() + 1);
  return {};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes; false on the deadline or an error.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

base::Error no_answer() {
  return base::Error(std::format("the running instance did not answer within {} s",
                                 std::chrono::duration_cast<std::chrono::seconds>(HANDOVER_WAIT).count()));
}

// The second start's side: connect (the first instance may hold the lock a moment before it
// listens), hand over, wait for the acknowledgement, all within one time limit. The socket never
// blocks: a running instance that takes no connections (its backlog full) must not hold this start
// forever.
base::Result<void> hand_over(const fs::path& socket_path, const std::string& message) {
  SocketAddress addr;
  if (auto r = socket_address(socket_path, addr); !r) return base::fail(r.error());
  const auto deadline = Clock::now() + HANDOVER_WAIT;
  int fd = -1;
  for (;;) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::fail(os_err("cannot create a socket"));
    if (connect(fd, addr.get(), sizeof addr.addr) == 0) break;
    int e = errno;
    close(fd);
    if (Clock::now() >= deadline) return base::fail(base::os_error(e).wrap(no_answer().message));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!peer_is_us(fd)) {
    close(fd);
    return base::fail("the running instance belongs to another user");
  }
  for (std::string_view rest = message; !rest.empty();) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    bool full = n < 0 && errno == EAGAIN;
    if (full && wait_ready(fd, POLLOUT, deadline)) continue;
    close(fd);
    return base::fail(full ? no_answer() : base::Error("the running instance did not take the start"));
  }
  shutdown(fd, SHUT_WR);
  char ack[4] = {};
  ssize_t n = -1;
  for (;;) {
    n = recv(fd, ack, sizeof ack, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (wait_ready(fd, POLLIN, deadline)) continue;
      close(fd);
      return base::fail(no_answer());
    }
    break;
  }
  close(fd);
  if (n < 2 || std::memcmp(ack, "ok", 2) != 0)
    return base::fail("the running instance did not take the start");
  return {};
}

}  // namespace

std::string encode_handover(const std::vector<std::string>& argv, const std::string& cwd) {
  json::Writer w;
  w.begin_object().key("argv").begin_array();
  for (const auto& a : argv) w.string(a);
  w.end_array().key("cwd").string(cwd).end_object();
  return w.take();
}

base::Result<std::pair<std::vector<std::string>, std::string>> decode_handover(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return base::fail(v.error());
  const json::Value* argv = v->find("argv");
  const json::Value* cwd = v->find("cwd");
  if (!argv || !cwd) return base::fail("incomplete handover");
  auto args = json::read_array<std::string>(*argv, [](const json::Value& x) { return json::read_string(x); });
  if (!args) return base::fail(args.error());
  auto dir = json::read_string(*cwd);
  if (!dir) return base::fail(dir.error());
  return std::pair{std::move(*args), std::move(*dir)};
}

base::Result<fs::path> SingleInstance::runtime_dir(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  fs::path dir;
  if (xdg && xdg[0] == '/') {
    dir = fs::path(xdg) / identifier;
  } else {
    // Without a runtime folder, one in the user's own cache folder. Not /tmp: there another local
    // user could create the name first, and the checks below would then refuse to start at all.
    auto cache = platform::cache_dir();
    if (!cache) return base::fail(cache.error());
    std::error_code ec;
    fs::create_directories(*cache / identifier, ec);
    if (ec)
      return base::fail(base::os_error(ec.value()).wrap("cannot create " + (*cache / identifier).string()));
    dir = *cache / identifier / "instance";
  }
  if (auto r = check_private_dir(dir); !r) return base::fail(r.error());
  return dir;
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& identifier,
                                                                      const std::vector<std::string>& argv,
                                                                      const std::string& cwd) {
  auto dir = runtime_dir(identifier);
  if (!dir) return base::fail(dir.error());
  fs::path lock_path = *dir / "instance.lock";
  fs::path socket_path = *dir / "instance.sock";

  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return base::fail(os_err("cannot open " + lock_path.string()));
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(lock_fd);
    if (e != EWOULDBLOCK) return base::fail(base::os_error(e).wrap("cannot lock " + lock_path.string()));
    if (auto r = hand_over(socket_path, encode_handover(argv, cwd)); !r) return base::fail(r.error());
    return std::unique_ptr<SingleInstance>();
  }

  // We hold the lock, so any socket left here belongs to an instance that is gone.
  if (unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    close(lock_fd);
    return base::fail(os_err("cannot remove " + socket_path.string()));
  }
  SocketAddress addr;
  if (auto r = socket_address(socket_path, addr); !r) {
    close(lock_fd);
    return base::fail(r.error());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, addr.get(), sizeof addr.addr) != 0 || ::listen(fd, 16) != 0) {
    base::Error e = os_err("cannot listen on " + socket_path.string());
    if (fd >= 0) close(fd);
    close(lock_fd);
    return base::fail(e);
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, fd, socket_path));
}

SingleInstance::~SingleInstance() {
  release();
}

void SingleInstance::release() {
  if (watch_) g_source_remove(watch_);
  watch_ = 0;
  if (backoff_) g_source_remove(backoff_);
  backoff_ = 0;
  if (listen_fd_ >= 0) {
    unlink(socket_path_.c_str());
    close(listen_fd_);
    listen_fd_ = -1;
  }
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
}

// One hand-over connection being read. A start sends its whole message at once, so one that is
// still silent or incomplete after a short time is closed.
struct SingleInstance::Conn {
  SingleInstance* owner;
  int fd;
  std::string data;
  unsigned io = 0;
  unsigned timer = 0;
};

void SingleInstance::listen(OnSecond on_second) {
  on_second_ = std::move(on_second);
  resume_accepting();
}

void SingleInstance::resume_accepting() {
  if (watch_ || backoff_ || listen_fd_ < 0) return;
  watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_accept),
                         this);
}

void SingleInstance::drop(Conn* conn, bool from_io) {
  if (conn->timer) g_source_remove(conn->timer);
  if (conn->io && !from_io) g_source_remove(conn->io);
  close(conn->fd);
  SingleInstance* owner = conn->owner;
  delete conn;
  --owner->open_conns_;
  owner->resume_accepting();
}

int SingleInstance::on_readable(int cfd, unsigned, void* p) {
  auto* conn = static_cast<Conn*>(p);
  char buf[4096];
  for (;;) {
    ssize_t n = recv(cfd, buf, sizeof buf, 0);
    if (n > 0) {
      conn->data.append(buf, static_cast<size_t>(n));
      if (conn->data.size() > MAX_HANDOVER) break;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    // End of the message (or an error): answer and hand it on.
    auto h = decode_handover(conn->data);
    if (h) write_all(cfd, "ok\n");
    SingleInstance* owner = conn->owner;
    drop(conn, true);
    if (h && owner->on_second_) owner->on_second_(std::move(h->first), std::move(h->second));
    return G_SOURCE_REMOVE;
  }
  drop(conn, true);
  return G_SOURCE_REMOVE;
}

int SingleInstance::on_accept(int fd, unsigned, void* self_ptr) {
  auto* self = static_cast<SingleInstance*>(self_ptr);
  for (;;) {
    // Connections that never speak would otherwise take every descriptor the process has, and
    // much of GLib and WebKit aborts without one. Past the cap the rest wait in the backlog until
    // a connection ends.
    if (self->open_conns_ >= MAX_OPEN_HANDOVERS) {
      self->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN) return G_SOURCE_CONTINUE;
      // Out of descriptors (or another failure that the next try would repeat): the pending
      // connection stays queued and the socket stays readable, so trying again at once would spin
      // the main loop. Pause accepting instead.
      self->watch_ = 0;
      self->backoff_ = g_timeout_add(
          static_cast<unsigned>(ACCEPT_BACKOFF.count()),
          [](gpointer p) -> gboolean {
            auto* s = static_cast<SingleInstance*>(p);
            s->backoff_ = 0;
            s->resume_accepting();
            return G_SOURCE_REMOVE;
          },
          self);
      return G_SOURCE_REMOVE;
    }
    if (!peer_is_us(c)) {
      close(c);
      continue;
    }
    ++self->open_conns_;
    auto* conn = new Conn{self, c, {}};
    conn->io = g_unix_fd_add(c, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                             reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_readable), conn);
    conn->timer = g_timeout_add(
        static_cast<unsigned>(HANDOVER_SILENCE.count()),
        [](gpointer p) -> gboolean {
          auto* conn = static_cast<Conn*>(p);
          conn->timer = 0;
          drop(conn, false);
          return G_SOURCE_REMOVE;
        },
        conn);
  }
}

}  // namespace shell
