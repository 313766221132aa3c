/*
 * Unix-domain stream sockets. SocketPath binds or connects at a path; when the path is too long
 * for the address, it uses a path reached through a held descriptor of the path's folder instead.
 * The free functions retry on EINTR and report EAGAIN as an empty result, so a caller waits with
 * wait_ready before calling again.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

sockaddr_un address_of(const std::string& text) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL is copied too; `of` keeps every text shorter than sun_path, so the copy
  // fits.
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

}  // namespace

base::Result<SocketPath> SocketPath::of(const std::filesystem::path& path) {
  constexpr std::size_t room = sizeof(sockaddr_un::sun_path);
  std::string text = path.native();
  Fd folder;
  if (text.size() >= room) {
    // O_PATH opens no content; the descriptor only serves to name the folder through /proc.
    folder.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
      return base::fail(base::last_os_error().wrap("cannot open " + path.parent_path().string()));
    // E.g. descriptor 7 and name "s" give "/proc/self/fd/7/s", whose length no longer depends on
    // the folder's path.
    text = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().string();
    if (text.size() >= room) return base::fail("socket path too long: " + path.string());
  }
  return SocketPath(std::move(text), std::move(folder));
}

base::Result<void> SocketPath::connect(const Fd& socket) const {
  const sockaddr_un addr = address_of(address_);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return base::fail(base::last_os_error());
  return {};
}

base::Result<Fd> SocketPath::listen(int backlog) const {
  auto socket = new_socket();
  if (!socket) return socket;
  const sockaddr_un addr = address_of(address_);
  if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(socket->get(), backlog) != 0)
    return base::fail(base::last_os_error());
  return socket;
}

base::Result<Fd> new_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(base::last_os_error());
  return Fd(fd);
}

base::Result<std::optional<Fd>> accept_connection(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return std::optional<Fd>(Fd(fd));
    // A peer that gave up while it waited (ECONNABORTED) is skipped, and the next one in the queue
    // is taken.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN) return std::optional<Fd>();
    return base::fail(base::last_os_error());
  }
}

bool peer_is_same_user(int socket) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  // False also when the peer's credentials cannot be read.
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

base::Result<std::size_t> send_some(int socket, std::string_view bytes) {
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return base::fail(base::last_os_error());
  }
}

base::Result<std::optional<std::size_t>> receive_some(int socket, char* into, std::size_t room) {
  for (;;) {
    const ssize_t n = ::recv(socket, into, room, 0);
    // 0 here is the peer's end of stream, which the empty optional for EAGAIN keeps apart from
    // "nothing yet".
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::optional<std::size_t>();
    return base::fail(base::last_os_error());
  }
}

void end_sending(int socket) {
  ::shutdown(socket, SHUT_WR);
}

bool wait_ready(int socket, Readiness what, std::chrono::steady_clock::time_point deadline) {
  const short events = what == Readiness::Readable ? POLLIN : POLLOUT;
  for (;;) {
    // The time left is recomputed on each pass, so an interrupted poll never stretches the
    // deadline. Truncation to milliseconds means 0.9 ms left counts as passed.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    pollfd p{.fd = socket, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // True also when only an error or hang-up is reported, which the caller's next call then
    // meets.
    return n > 0;
  }
}

}  // namespace platform
