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
#include <thread>

#include "base/json.h"
#include "platform/folders.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_HANDOVER = 1 << 20;
constexpr auto HANDOVER_WAIT = std::chrono::seconds(10);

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

base::Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path)
    return base::fail("socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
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

// The second start's side: connect (the first instance may hold the lock a moment before it
// listens), hand over, wait for the acknowledgement.
base::Result<void> hand_over(const fs::path& socket_path, const std::string& message) {
  auto addr = socket_address(socket_path);
  if (!addr) return base::fail(addr.error());
  auto deadline = std::chrono::steady_clock::now() + HANDOVER_WAIT;
  int fd = -1;
  for (;;) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(os_err("cannot create a socket"));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    int e = errno;
    close(fd);
    if (std::chrono::steady_clock::now() >= deadline)
      return base::fail(base::os_error(e).wrap("the running instance does not answer"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!peer_is_us(fd)) {
    close(fd);
    return base::fail("the running instance belongs to another user");
  }
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool sent = write_all(fd, message);
  shutdown(fd, SHUT_WR);
  char ack[4] = {};
  ssize_t n = sent ? recv(fd, ack, sizeof ack, 0) : -1;
  close(fd);
  if (!sent || n < 2 || std::memcmp(ack, "ok", 2) != 0)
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
    if (ec) return base::fail(base::os_error(ec.value()).wrap("cannot create " + (*cache / identifier).string()));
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
  auto addr = socket_address(socket_path);
  if (!addr) {
    close(lock_fd);
    return base::fail(addr.error());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd, 16) != 0) {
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
  if (listen_fd_ >= 0) {
    unlink(socket_path_.c_str());
    close(listen_fd_);
    listen_fd_ = -1;
  }
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
}

struct SingleInstance::Conn {
  SingleInstance* owner;
  int fd;
  std::string data;
};

void SingleInstance::listen(OnSecond on_second) {
  on_second_ = std::move(on_second);
  watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_accept),
                         this);
}

int SingleInstance::on_accept(int fd, unsigned, void* self_ptr) {
  auto* self = static_cast<SingleInstance*>(self_ptr);
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) break;
    if (!peer_is_us(c)) {
      close(c);
      continue;
    }
    auto* conn = new Conn{self, c, {}};
    g_unix_fd_add(
        c, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](int cfd, GIOCondition, gpointer p) -> gboolean {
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
            close(cfd);
            SingleInstance* owner = conn->owner;
            delete conn;
            if (h && owner->on_second_) owner->on_second_(std::move(h->first), std::move(h->second));
            return G_SOURCE_REMOVE;
          }
          close(cfd);
          delete conn;
          return G_SOURCE_REMOVE;
        },
        conn);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace shell
