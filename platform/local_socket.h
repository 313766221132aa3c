#pragma once
// Stream sockets between processes of this machine, named by a path in the file system (the
// single-instance guard's hand-over). Every socket is non-blocking and closed on exec. Errors are
// operating-system errors. Any thread.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_io.h"

namespace platform {

// The address of the socket at a path. An address holds at most 107 bytes of path; a longer one is
// reached through a descriptor of its folder, held while this lives: "/proc/self/fd/N/NAME" names
// the same file whatever the folder's path.
class SocketPath {
 public:
  // Fails when the folder of a long path cannot be opened, or the path is too long even so.
  static base::Result<SocketPath> of(const std::filesystem::path& path);

  // Connects `socket` to the socket listening here.
  base::Result<void> connect(const Fd& socket) const;
  // A new socket listening here, where nothing may stand yet, with room for `backlog` connections
  // not yet accepted.
  base::Result<Fd> listen(int backlog) const;

 private:
  SocketPath(std::string address, Fd folder) : address_(std::move(address)), folder_(std::move(folder)) {}
  std::string address_;
  Fd folder_;
};

// A new socket, neither connected nor bound.
base::Result<Fd> new_socket();
// The next connection waiting on a listening socket; nothing when none waits (a peer that gave up
// while it waited included). An error (typically the lack of a descriptor) leaves the connection
// waiting, so accepting again at once would fail again.
base::Result<std::optional<Fd>> accept_connection(int listener);
// Whether the process at the other end of a connection runs as this process's user.
bool peer_is_same_user(int socket);

// Sends what the socket takes of `bytes` now: how many bytes went, 0 when it would block. A peer
// that has gone is an error, never a signal.
base::Result<std::size_t> send_some(int socket, std::string_view bytes);
// Receives what has arrived, up to `room` bytes: how many (0 at the end of the stream), or nothing
// when none has.
base::Result<std::optional<std::size_t>> receive_some(int socket, char* into, std::size_t room);
// Ends the sending direction: the peer then reads the end of the stream.
void end_sending(int socket);

enum class Readiness { Readable, Writable };
// Waits until `socket` is ready for `what` or `deadline` passes; false on the deadline or an error.
bool wait_ready(int socket, Readiness what, std::chrono::steady_clock::time_point deadline);

}  // namespace platform
