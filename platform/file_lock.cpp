/*
 * Opens a lock file, then try_lock takes a non-blocking exclusive flock that lasts as long as the
 * returned Fd stays open.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace platform {

base::Result<Fd> open_lock_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(base::last_os_error());
  return Fd(fd);
}

base::Result<bool> try_lock(const Fd& file) {
  if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return true;
  // Only a lock held elsewhere answers false; any other error fails.
  if (errno == EWOULDBLOCK) return false;
  return base::fail(base::last_os_error());
}

}  // namespace platform
