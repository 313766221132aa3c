#include "tests/engine/rename_watch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace rename_watch {

Watcher& watcher() {
  static Watcher w;
  return w;
}

}  // namespace rename_watch

// This definition takes the place of the C library's in the test program. Without a watcher it is
// the system call alone.
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  auto& watch = rename_watch::watcher();
  if (watch) watch(from, true);
  const long r = ::syscall(SYS_renameat, from_dir, from, to_dir, to);
  const int error = errno;
  if (watch) watch(from, false);
  errno = error;
  return static_cast<int>(r);
}
