/*
 * Fills the platform's FileStatus record from a stat result: by name with links followed or not,
 * or by open descriptor, all three sharing the one conversion in status_from.
 */
#include "platform/file_status.h"

#include <sys/stat.h>

#include "platform/system_status.h"

namespace platform {

namespace {

// Sockets, FIFOs and devices all fall to Other.
FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Folder;
  if (S_ISLNK(mode)) return FileKind::Link;
  return FileKind::Other;
}

}  // namespace

// Keeps only the permission bits of st_mode (07777, so 0100644 gives 0644); the file type goes to
// kind instead.
FileStatus status_from(const struct stat& st) {
  return FileStatus{.kind = kind_of(st.st_mode),
                    .size = static_cast<std::uint64_t>(st.st_size),
                    .modified = {.seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                 .nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
                    .links = static_cast<std::uint64_t>(st.st_nlink),
                    .mode = static_cast<unsigned>(st.st_mode & 07777),
                    .identity = {.device = static_cast<std::uint64_t>(st.st_dev),
                                 .number = static_cast<std::uint64_t>(st.st_ino)}};
}

base::Result<FileStatus> link_status(const std::filesystem::path& path) {
  struct stat st {};
  // lstat reports a link itself, so kind can be Link here but never from the stat-based status_of.
  if (::lstat(path.c_str(), &st) != 0) return base::fail(base::last_os_error());
  return status_from(st);
}

base::Result<FileStatus> status_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::last_os_error());
  return status_from(st);
}

base::Result<FileStatus> status_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::last_os_error());
  return status_from(st);
}

}  // namespace platform
