// The single-instance guard: the first instance holds the lock and answers on the socket; a later
// start hands its command line over and ends.
#include "shell/single_instance.h"

#include <glib-unix.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <format>
#include <thread>

#include "base/json.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/local_socket.h"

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

// Answers the start that handed over; a socket that takes no more at once is not waited for.
void acknowledge(int fd) {
  std::string_view rest = "ok\n";
  while (!rest.empty()) {
    auto n = platform::send_some(fd, rest);
    if (!n || *n == 0) return;
    rest.remove_prefix(*n);
  }
}

using Clock = std::chrono::steady_clock;

base::Error no_answer() {
  return base::Error(std::format("the running instance did not answer within {} s",
                                 std::chrono::duration_cast<std::chrono::seconds>(HANDOVER_WAIT).count()));
}

// The second start's side: connect (the first instance may hold the lock a moment before it
// listens), hand over, wait for the acknowledgement, all within one time limit. The socket never
// blocks: a running instance that takes no connections (its backlog full) must not hold this start
// forever.
base::Result<void> hand_over(const fs::path& socket_path, const std::string& message) {
  auto addr = platform::SocketPath::of(socket_path);
  if (!addr) return base::fail(addr.error());
  const auto deadline = Clock::now() + HANDOVER_WAIT;
  platform::Fd fd;
  for (;;) {
    auto sock = platform::new_socket();
    if (!sock) return base::fail(sock.error().wrap("cannot create a socket"));
    auto connected = addr->connect(*sock);
    if (connected) {
      fd = std::move(*sock);
      break;
    }
    if (Clock::now() >= deadline) return base::fail(connected.error().wrap(no_answer().message));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!platform::peer_is_same_user(fd.get()))
    return base::fail("the running instance belongs to another user");
  for (std::string_view rest = message; !rest.empty();) {
    auto n = platform::send_some(fd.get(), rest);
    if (n && *n > 0) {
      rest.remove_prefix(*n);
      continue;
    }
    const bool full = n.has_value();
    if (full && platform::wait_ready(fd.get(), platform::Readiness::Writable, deadline)) continue;
    return base::fail(full ? no_answer() : base::Error("the running instance did not take the start"));
  }
  platform::end_sending(fd.get());
  char ack[4] = {};
  std::size_t got = 0;
  for (;;) {
    auto n = platform::receive_some(fd.get(), ack, sizeof ack);
    if (n && !*n) {
      if (platform::wait_ready(fd.get(), platform::Readiness::Readable, deadline)) continue;
      return base::fail(no_answer());
    }
    if (n) got = **n;
    break;
  }
  if (got < 2 || std::memcmp(ack, "ok", 2) != 0)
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
  if (auto r = platform::ensure_private_dir(dir); !r) return base::fail(r.error());
  return dir;
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& identifier,
                                                                      const std::vector<std::string>& argv,
                                                                      const std::string& cwd) {
  auto dir = runtime_dir(identifier);
  if (!dir) return base::fail(dir.error());
  fs::path lock_path = *dir / "instance.lock";
  fs::path socket_path = *dir / "instance.sock";

  auto lock = platform::open_lock_file(lock_path);
  if (!lock) return base::fail(lock.error().wrap("cannot open " + lock_path.string()));
  auto locked = platform::try_lock(*lock);
  if (!locked) return base::fail(locked.error().wrap("cannot lock " + lock_path.string()));
  if (!*locked) {
    lock->reset();
    if (auto r = hand_over(socket_path, encode_handover(argv, cwd)); !r) return base::fail(r.error());
    return std::unique_ptr<SingleInstance>();
  }

  // We hold the lock, so any socket left here belongs to an instance that is gone.
  if (auto r = platform::remove_name(socket_path); !r && r.error().os_errno != ENOENT)
    return base::fail(r.error().wrap("cannot remove " + socket_path.string()));
  auto addr = platform::SocketPath::of(socket_path);
  if (!addr) return base::fail(addr.error());
  auto listener = addr->listen(16);
  if (!listener) return base::fail(listener.error().wrap("cannot listen on " + socket_path.string()));
  return std::unique_ptr<SingleInstance>(
      new SingleInstance(std::move(*lock), std::move(*listener), socket_path));
}

SingleInstance::~SingleInstance() {
  release();
}

void SingleInstance::release() {
  if (watch_) g_source_remove(watch_);
  watch_ = 0;
  if (backoff_) g_source_remove(backoff_);
  backoff_ = 0;
  if (listener_.valid()) {
    (void)platform::remove_name(socket_path_);
    listener_.reset();
  }
  lock_.reset();
}

// One hand-over connection being read. A start sends its whole message at once, so one that is
// still silent or incomplete after a short time is closed.
struct SingleInstance::Conn {
  SingleInstance* owner;
  platform::Fd fd;
  std::string data;
  unsigned io = 0;
  unsigned timer = 0;
};

void SingleInstance::listen(OnSecond on_second) {
  on_second_ = std::move(on_second);
  resume_accepting();
}

void SingleInstance::resume_accepting() {
  if (watch_ || backoff_ || !listener_.valid()) return;
  watch_ = g_unix_fd_add(listener_.get(), G_IO_IN,
                         reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_accept), this);
}

void SingleInstance::drop(Conn* conn, bool from_io) {
  if (conn->timer) g_source_remove(conn->timer);
  if (conn->io && !from_io) g_source_remove(conn->io);
  SingleInstance* owner = conn->owner;
  delete conn;
  --owner->open_conns_;
  owner->resume_accepting();
}

int SingleInstance::on_readable(int cfd, unsigned, void* p) {
  auto* conn = static_cast<Conn*>(p);
  char buf[4096];
  for (;;) {
    auto n = platform::receive_some(cfd, buf, sizeof buf);
    if (n && !*n) return G_SOURCE_CONTINUE;
    if (n && **n > 0) {
      conn->data.append(buf, **n);
      if (conn->data.size() > MAX_HANDOVER) break;
      continue;
    }
    // End of the message (or an error): answer and hand it on.
    auto h = decode_handover(conn->data);
    if (h) acknowledge(cfd);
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
    auto accepted = platform::accept_connection(fd);
    if (accepted && !*accepted) return G_SOURCE_CONTINUE;
    if (!accepted) {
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
    platform::Fd c = std::move(**accepted);
    if (!platform::peer_is_same_user(c.get())) continue;
    ++self->open_conns_;
    const int cfd = c.get();
    auto* conn = new Conn{self, std::move(c), {}};
    conn->io = g_unix_fd_add(cfd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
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
