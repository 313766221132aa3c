#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

base::Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::last_os_error());
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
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

base::Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                const std::filesystem::path& temp_arg, unsigned mode) {
  std::filesystem::path temp = temp_arg.empty() ? std::filesystem::path(path.string() + ".tmp") : temp_arg;
  return replace_file_in_pieces(path, temp, mode, [&](const PieceWriter& write) { return write(bytes); });
}

base::Result<void> replace_file_in_pieces(const std::filesystem::path& path, const std::filesystem::path& temp,
                                          unsigned mode,
                                          const std::function<base::Result<void>(const PieceWriter&)>& produce) {
  // Whatever stands at the temporary name (a planted link included) goes first; O_EXCL|O_NOFOLLOW
  // then guarantees we write a file we created.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return base::fail(base::last_os_error());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::fail(base::last_os_error());
  const PieceWriter write = [fd](std::string_view bytes) -> base::Result<void> {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::last_os_error());
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
  if (auto r = produce(write); !r) {
    ::close(fd);
    ::unlink(temp.c_str());
    return r;
  }
  if (::close(fd) != 0) {
    base::Error e = base::last_os_error();
    ::unlink(temp.c_str());
    return base::fail(e);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    base::Error e = base::last_os_error();
    ::unlink(temp.c_str());
    return base::fail(e);
  }
  return {};
}

base::Result<void> create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::fail(base::os_error(ec.value()));
  return {};
}

}  // namespace platform
