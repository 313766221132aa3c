#include "platform/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

namespace {

base::Error not_regular() {
  return base::Error("not a regular file");
}

// The file that a whole-file write of `path` replaces: symbolic links are followed to their final
// target, which need not exist yet.
base::Result<std::filesystem::path> write_target(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      return base::fail(base::last_os_error());
    }
    if (!S_ISLNK(st.st_mode)) return p;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    if (n < 0) return base::fail(base::last_os_error());
    if (static_cast<std::size_t>(n) >= link.size()) continue;  // changed under us: read it again
    link.resize(static_cast<std::size_t>(n));
    const std::filesystem::path to(link);
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return base::fail(base::os_error(ELOOP));
}

// A fresh file beside `target` under a name nobody else uses: ".NAME.<random>.tmp".
base::Result<std::pair<std::filesystem::path, int>> create_temp_beside(const std::filesystem::path& target,
                                                                       unsigned mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[8];
    if (::getrandom(r, sizeof r, 0) != sizeof r) return base::fail(base::last_os_error());
    char hex[17];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", r[i]);
    std::filesystem::path temp =
        target.parent_path() / ("." + target.filename().string() + "." + std::string(hex, 16) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{std::move(temp), fd};
    if (errno != EEXIST) return base::fail(base::last_os_error());
  }
  return base::fail(base::os_error(EEXIST));
}

}  // namespace

base::Result<std::string> read_file(const std::filesystem::path& path) {
  // A FIFO, socket or device is never opened for reading: it could block the caller for good or
  // never end. O_NONBLOCK keeps even a FIFO swapped in after the check from blocking the open.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::last_os_error());
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return base::fail(not_regular());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::fail(base::last_os_error());
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    return base::fail(not_regular());
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Error e = base::last_os_error();
      ::close(fd);
      return base::fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Result<void> check_writable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::fail(base::last_os_error());
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return base::fail(not_regular().wrap("cannot write " + path.string()));
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return base::fail(base::last_os_error());
  // Root passes the check above whatever the mode; a file that nobody may write stays unwritten.
  if ((st.st_mode & 0222) == 0) return base::fail(base::os_error(EACCES));
  return {};
}

base::Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                const std::filesystem::path& temp_arg, unsigned mode) {
  return replace_file_in_pieces(path, temp_arg, mode, [&](const PieceWriter& write) { return write(bytes); });
}

base::Result<void> replace_file_in_pieces(const std::filesystem::path& path,
                                          const std::filesystem::path& temp_arg, unsigned mode,
                                          const Producer& produce) {
  auto target = write_target(path);
  if (!target) return base::fail(target.error());
  if (auto w = check_writable(path); !w) return w;
  struct stat st {};
  const bool exists = ::stat(target->c_str(), &st) == 0;

  std::filesystem::path temp;
  Fd fd;
  if (temp_arg.empty()) {
    auto made = create_temp_beside(*target, mode);
    if (!made) return base::fail(made.error());
    temp = std::move(made->first);
    fd.reset(made->second);
  } else {
    // A temporary name of our own folder: whatever stands there (a planted link included) goes
    // first; O_EXCL|O_NOFOLLOW then guarantees we write a file we created.
    temp = temp_arg;
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return base::fail(base::last_os_error());
    auto made = create_new_file(temp, mode);
    if (!made) return base::fail(made.error());
    fd = std::move(*made);
  }
  auto fail_with = [&](base::Error e) -> base::Result<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return base::fail(std::move(e));
  };
  // The replacement keeps the mode the file had, whatever the umask.
  if (exists) {
    if (auto r = set_mode(fd.get(), st.st_mode & 07777); !r) return fail_with(r.error());
  }
  if (auto r = write_synced(std::move(fd), produce); !r) return fail_with(r.error());
  if (::rename(temp.c_str(), target->c_str()) != 0) return fail_with(base::last_os_error());
  // The rename reaches the disk with the folder's entries.
  const std::filesystem::path folder = target->has_parent_path() ? target->parent_path() : ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)sync(dir);
    ::close(dir);
  }
  return {};
}

base::Result<void> create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::fail(base::os_error(ec.value()));
  return {};
}

base::Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  auto os_err = [&](const std::string& what) {
    return base::fail(base::last_os_error().wrap(what + " " + dir.string()));
  };
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_err("cannot create");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return os_err("cannot inspect");
  if (!S_ISDIR(st.st_mode)) return base::fail(dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return base::fail(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return os_err("cannot restrict");
  return {};
}

}  // namespace platform
