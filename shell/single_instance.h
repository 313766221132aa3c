#pragma once
// One running launcher per user. The first instance holds an exclusive lock on "instance.lock" for
// its whole life and listens on "instance.sock" beside it; a later start finds the lock taken,
// hands its command line and working folder over the socket and ends. The lock dies with its
// process, so a crashed instance's leftover socket is simply replaced by the next start.
//
// The folder is "<identifier>" inside $XDG_RUNTIME_DIR, or "<identifier>/instance" inside the
// user's cache folder ($XDG_CACHE_HOME, else ~/.cache) where that is unset; either way it must be
// ours and mode 0700, and every peer's uid is checked (SO_PEERCRED).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file_io.h"

namespace shell {

class SingleInstance {
 public:
  using OnSecond = std::function<void(std::vector<std::string> argv, std::string cwd)>;

  // The folder the guard of `identifier` uses, created (0700) when missing. Fails when it exists
  // but is not a folder of ours with mode 0700 that we can fix.
  static base::Result<std::filesystem::path> runtime_dir(const std::string& identifier);

  // Takes the guard. Returns the guard of the first instance, or nullptr after handing `argv` and
  // `cwd` to the running instance (which has then received them). A running instance that does not
  // take the start within 10 s makes this fail with a text saying so. A folder whose path is too
  // long for a socket address works too: the socket is reached through a descriptor of the folder.
  static base::Result<std::unique_ptr<SingleInstance>> acquire(const std::string& identifier,
                                                               const std::vector<std::string>& argv,
                                                               const std::string& cwd);
  ~SingleInstance();

  // Main thread: starts answering later starts on the default main context.
  void listen(OnSecond on_second);
  // Removes the socket and gives up the lock (before the process image is replaced).
  void release();

 private:
  SingleInstance(platform::Fd lock, platform::Fd listener, std::filesystem::path socket_path)
      : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)) {}
  platform::Fd lock_;
  platform::Fd listener_;
  std::filesystem::path socket_path_;
  unsigned watch_ = 0;    // the listening socket's source, while accepting
  unsigned backoff_ = 0;  // the timer that resumes accepting after a failed accept
  int open_conns_ = 0;    // hand-over connections being read
  OnSecond on_second_;
  struct Conn;
  void resume_accepting();
  static void drop(Conn* conn, bool from_io);
  static int on_accept(int fd, unsigned condition, void* self);
  static int on_readable(int fd, unsigned condition, void* conn);
};

// The handover message and its reading, shared by both sides.
std::string encode_handover(const std::vector<std::string>& argv, const std::string& cwd);
base::Result<std::pair<std::vector<std::string>, std::string>> decode_handover(std::string_view text);

}  // namespace shell
