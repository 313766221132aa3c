#include "tests/support/small_volume.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

void run_or_throw(const std::vector<std::string>& argv) {
  const RunResult r = run(argv);
  if (r.exit_code != 0) {
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
    throw std::runtime_error(line + " failed (" + std::to_string(r.exit_code) + "): " + r.err + r.out);
  }
}

struct statvfs statvfs_of(const fs::path& p) {
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0)
    throw std::runtime_error("statvfs " + p.string() + ": " + std::strerror(errno));
  return st;
}

}  // namespace

std::string to_string(VolumeKind kind) {
  return kind == VolumeKind::Tmpfs ? "tmpfs" : "ext4";
}

std::optional<std::string> small_volume_unavailable() {
  if (::geteuid() == 0) return std::nullopt;
  return "mounting a small file system needs root (CI runs these tests as root)";
}

SmallVolume::SmallVolume(VolumeKind kind, std::uint64_t bytes) : kind_(kind), mount_(tmp_ / "volume") {
  fs::create_directories(mount_);
  const std::string size = std::to_string(bytes);
  if (kind == VolumeKind::Tmpfs) {
    run_or_throw({"mount", "-t", "tmpfs", "-o", "size=" + size + ",mode=0755", "tmpfs", mount_.string()});
  } else {
    image_ = tmp_ / "volume.img";
    run_or_throw({"truncate", "-s", size, image_.string()});
    run_or_throw({"mkfs.ext4", "-q", "-F", "-m", "0", "-b", "4096", "-E", "nodiscard", image_.string()});
    run_or_throw({"mount", "-o", "loop", image_.string(), mount_.string()});
  }
  mounted_ = true;
}

SmallVolume::~SmallVolume() {
  if (!mounted_) return;
  // A lazy unmount as a last resort: a process of the test that still holds a file there must not
  // leave the mount behind for the folder's removal to walk into.
  if (run({"umount", mount_.string()}).exit_code != 0) (void)run({"umount", "-l", mount_.string()});
}

std::uint64_t SmallVolume::available() const {
  const int fd = ::open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  const struct statvfs st = statvfs_of(mount_);
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::uint64_t SmallVolume::block() const {
  return statvfs_of(mount_).f_frsize;
}

void SmallVolume::leave_available(std::uint64_t bytes) {
  for (int round = 0; round < 32; ++round) {
    const std::uint64_t now = available();
    if (now == bytes) return;
    if (now > bytes) {
      // A new filler for the difference; ext4 may take a block or two more for its extents,
      // which the next round gives back.
      const fs::path f = mount_ / ("filler-" + std::to_string(fillers_.size()));
      const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("filler " + f.string() + ": " + std::strerror(errno));
      fillers_.push_back(f);
      const int r = ::posix_fallocate(fd, 0, static_cast<off_t>(now - bytes));
      ::close(fd);
      if (r != 0 && r != ENOSPC)
        throw std::runtime_error("fallocate " + f.string() + ": " + std::strerror(r));
      continue;
    }
    // Too little: the last filler shrinks by what is missing (or goes when that is all of it).
    if (fillers_.empty())
      throw std::runtime_error("only " + std::to_string(now) + " bytes available, wanted " +
                               std::to_string(bytes));
    const fs::path f = fillers_.back();
    const std::uint64_t size = fs::file_size(f);
    const std::uint64_t missing = bytes - now;
    if (missing >= size) {
      fs::remove(f);
      fillers_.pop_back();
    } else {
      fs::resize_file(f, size - missing);
    }
  }
  throw std::runtime_error("could not leave exactly " + std::to_string(bytes) + " bytes available, " +
                           std::to_string(available()) + " are");
}

void SmallVolume::remove_fillers() {
  for (const fs::path& f : fillers_) fs::remove(f);
  fillers_.clear();
}

}  // namespace testing_support
