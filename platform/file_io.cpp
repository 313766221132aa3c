/*
 * Thin wrappers over POSIX and Linux file calls that retry on EINTR where they loop and turn
 * failures into errors from errno. Fd owns a descriptor. `write_synced` ties producing, fsync and
 * close together. ReadOnlyMap maps a whole file read-only. The remaining functions create, remove
 * and query files and directories.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/file_status.h"

namespace platform {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

base::Result<void> Fd::close() {
  // `fd_` is cleared before the close call, so the descriptor is not closed a second time even
  // when close fails.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return base::fail(base::last_os_error());
  return {};
}

// With `at`, pread reads from offset at+got and the file position is left alone. For example, want
// 100 with 60 bytes arriving at offset 1000 leads to the next call reading 40 bytes at 1060.
base::Result<std::size_t> read_fully(int fd, std::uint8_t* out, std::size_t want,
                                     std::optional<std::uint64_t> at) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = at ? ::pread(fd, out + got, want - got, static_cast<off_t>(*at + got))
                         : ::read(fd, out + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::last_os_error());
    }
    // Zero means end of file, so the count returned is short only there.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

base::Result<std::uint64_t> position_of(int fd) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return base::fail(base::last_os_error());
  return static_cast<std::uint64_t>(at);
}

// One read, retried only on EINTR; zero means end of file.
base::Result<std::size_t> read_some(int fd, void* into, std::size_t room) {
  for (;;) {
    const ssize_t n = ::read(fd, into, room);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::fail(base::last_os_error());
  }
}

// Reads in 64 KiB pieces until end of file; an error drops what was read so far.
base::Result<std::string> read_rest(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = read_some(fd, buf, sizeof buf);
    if (!n) return base::fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// A call_limit of 0 means no limit. Otherwise each write call gets at most call_limit bytes, so 10
// bytes with a limit of 4 go out as 4, 4 and 2. A short write resumes where it stopped.
base::Result<void> write_all(int fd, std::span<const std::uint8_t> bytes, std::size_t call_limit) {
  while (!bytes.empty()) {
    const std::size_t n = call_limit == 0 ? bytes.size() : std::min(bytes.size(), call_limit);
    const ssize_t w = ::write(fd, bytes.data(), n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::last_os_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(w));
  }
  return {};
}

base::Result<void> sync(int fd) {
  if (::fsync(fd) != 0) return base::fail(base::last_os_error());
  return {};
}

base::Result<void> sync_data(int fd) {
  if (::fdatasync(fd) != 0) return base::fail(base::last_os_error());
  return {};
}

// Only starts writeback of the range and does not wait for it or flush metadata, so it does not
// replace `sync`.
base::Result<void> start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  if (::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) !=
      0)
    return base::fail(base::last_os_error());
  return {};
}

base::Result<void> set_mode(int fd, unsigned mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return base::fail(base::last_os_error());
  return {};
}

// True when FIEMAP reports every extent as delayed allocation and the last one carries the
// last-extent flag, meaning the data sits only in the page cache. An ioctl failure or an empty map
// gives false. So do more than 8 extents, because the 8th returned then lacks the last flag.
bool only_in_memory(int fd) {
  // A few extents are enough to tell: a file written in one go gets one delayed extent, and one
  // with more than fit here is taken as being on the disk.
  constexpr std::size_t EXTENTS = 8;
  alignas(fiemap) std::uint8_t buffer[sizeof(fiemap) + EXTENTS * sizeof(fiemap_extent)] = {};
  auto* map = reinterpret_cast<fiemap*>(buffer);
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = EXTENTS;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
  const std::uint32_t n = map->fm_mapped_extents;
  if ((map->fm_extents[n - 1].fe_flags & FIEMAP_EXTENT_LAST) == 0) return false;
  for (std::uint32_t i = 0; i < n; ++i)
    if ((map->fm_extents[i].fe_flags & FIEMAP_EXTENT_DELALLOC) == 0) return false;
  return true;
}

// Data is fsynced before the descriptor is closed. The first failure of `produce`, `sync` or
// `close` is returned.
base::Result<void> write_synced(Fd fd, const Producer& produce) {
  const PieceWriter write = [&fd](std::string_view bytes) {
    return write_all(fd.get(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  };
  if (auto r = produce(write); !r) return r;
  if (auto r = sync(fd.get()); !r) return r;
  return fd.close();
}

base::Result<ReadOnlyMap> ReadOnlyMap::of(int fd) {
  auto st = status_of(fd);
  if (!st) return base::fail(st.error());
  const std::size_t size = static_cast<std::size_t>(st->size);
  // An empty file gets a null, zero-length map, which the destructor skips, since mmap rejects a
  // length of 0.
  if (size == 0) return ReadOnlyMap(nullptr, 0);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return base::fail(base::last_os_error());
  return ReadOnlyMap(static_cast<const std::uint8_t*>(map), size);
}

ReadOnlyMap::~ReadOnlyMap() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

// Falls back to /tmp when the temporary directory cannot be found. mkdtemp replaces the six Xs and
// creates the directory with mode 0700.
base::Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::temp_directory_path(ec);
  if (ec) root = "/tmp";
  std::string templ = (root / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return base::fail(base::last_os_error());
  return std::filesystem::path(templ);
}

base::Result<Fd> create_new_file(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL fails when the name exists, and O_NOFOLLOW refuses a symlink as the last component, so
  // success means this call created the file. `mode` is still reduced by the umask.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::fail(base::last_os_error());
  return Fd(fd);
}

base::Result<void> remove_name(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return base::fail(base::last_os_error());
  return {};
}

base::Result<void> remove_empty_dir(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return base::fail(base::last_os_error());
  return {};
}

}  // namespace platform
