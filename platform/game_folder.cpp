#include "platform/game_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/system_status.h"

namespace platform {

namespace {

bool is_clean_relative(std::string_view relative) {
  // Every system call ends a name at a NUL: "..<NUL>x" would be looked up as "..".
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = relative.find('/', start);
    const std::string_view part = relative.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Whether openat2 is refused outright: a kernel before 5.6 answers ENOSYS, a sandbox that filters
// the call EPERM, and then every path is walked component by component, which is as strict.
std::atomic<bool> openat2_refused{false};

int openat2_beneath(int dirfd, const char* path, int flags, unsigned mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for another try.
  }
}

// Whether openat2 answers a call that nothing could refuse.
bool openat2_answers() {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

// After openat2 failed with `error`: whether the walk takes this call instead. EPERM may be a
// sandbox refusing openat2 itself, or only this one open refused (a security module, a FUSE file
// system, an immutable file): a harmless call tells them apart, and only the first turns openat2
// off for the process. Either way the walk takes this call; where the refusal is real it fails
// alike.
bool walk_instead(int error) {
  if (error == ENOSYS) {
    openat2_refused.store(true, std::memory_order_relaxed);
    return true;
  }
  if (error != EPERM) return false;
  if (!openat2_answers()) openat2_refused.store(true, std::memory_order_relaxed);
  return true;
}

// The folder `name` in `dirfd`, never through a link.
int open_dir_at(int dirfd, const std::string& name) {
  const int fd = ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link fails as openat2 fails on one, whatever the call says.
    struct stat st {};
    if (errno == ENOTDIR && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      errno = ELOOP;
    return -1;
  }
  // O_PATH|O_NOFOLLOW may hand back the link itself; it is no folder of ours.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  return fd;
}

base::Error invalid_path() {
  return base::os_error(EINVAL);
}

}  // namespace

base::Result<GameFolder> GameFolder::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::last_os_error());
  return GameFolder(path, Fd(fd));
}

base::Result<GameFolder> GameFolder::create(const std::filesystem::path& path) {
  auto opened = open(path);
  if (opened || opened.error().os_errno != ENOENT) return opened;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::fail(base::os_error(ec.value()));
  return open(path);
}

std::string GameFolder::text_of(std::string_view relative) const {
  std::string out = path_.native();
  if (!out.empty() && out.back() != '/') out += '/';
  out += relative;
  return out;
}

std::optional<std::string_view> GameFolder::relative_of(std::string_view text) const {
  std::string_view root = path_.native();
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!text.starts_with(root)) return std::nullopt;
  text.remove_prefix(root.size());
  if (root != "/") {
    if (!text.starts_with('/')) return std::nullopt;
    text.remove_prefix(1);
  }
  if (!is_clean_relative(text)) return std::nullopt;
  return text;
}

base::Result<Fd> GameFolder::open_beneath(std::string_view relative, int flags, unsigned mode) const {
  if (relative == ".") {
    const int fd = ::openat(fd_.get(), ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return base::fail(base::last_os_error());
    return Fd(fd);
  }
  if (!is_clean_relative(relative)) return base::fail(invalid_path());
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (!openat2_refused.load(std::memory_order_relaxed)) {
    const std::string text(relative);
    const int fd = openat2_beneath(fd_.get(), text.c_str(), flags, mode);
    if (fd >= 0) return Fd(fd);
    if (!walk_instead(errno)) return base::fail(base::last_os_error());
  }
  auto parent = parent_of(relative);
  if (!parent) return base::fail(parent.error());
  const std::string name(parent->name);
  const int fd = ::openat(parent->fd, name.c_str(), flags, mode);
  if (fd < 0) return base::fail(base::last_os_error());
  return Fd(fd);
}

base::Result<GameFolder::Parent> GameFolder::parent_of(std::string_view relative) const {
  if (!is_clean_relative(relative)) return base::fail(invalid_path());
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return Parent{Fd(), fd_.get(), relative};
  const std::string_view above = relative.substr(0, slash);
  const std::string_view name = relative.substr(slash + 1);
  if (!openat2_refused.load(std::memory_order_relaxed)) {
    const std::string text(above);
    const int fd = openat2_beneath(fd_.get(), text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd >= 0) return Parent{Fd(fd), fd, name};
    if (!walk_instead(errno)) return base::fail(base::last_os_error());
  }
  Fd at;
  int cur = fd_.get();
  std::size_t start = 0;
  while (start < above.size()) {
    std::size_t end = above.find('/', start);
    if (end == std::string_view::npos) end = above.size();
    const int next = open_dir_at(cur, std::string(above.substr(start, end - start)));
    if (next < 0) return base::fail(base::last_os_error());
    at.reset(next);
    cur = next;
    start = end + 1;
  }
  return Parent{std::move(at), cur, name};
}

base::Result<GameFolder> GameFolder::folder(std::string_view relative) const {
  auto fd = open_beneath(relative, O_PATH | O_DIRECTORY);
  if (!fd) return base::fail(fd.error());
  return GameFolder(std::filesystem::path(text_of(relative)), std::move(*fd));
}

base::Result<Fd> GameFolder::open_read(std::string_view relative) const {
  return open_beneath(relative, O_RDONLY | O_NONBLOCK);
}

base::Result<Fd> GameFolder::open_path(std::string_view relative) const {
  auto fd = open_beneath(relative, O_PATH);
  if (!fd) return fd;
  // O_PATH|O_NOFOLLOW hands back a link at the last component as itself, openat2 included.
  auto st = status_of(fd->get());
  if (!st) return base::fail(st.error());
  if (st->kind == FileKind::Link) return base::fail(base::os_error(ELOOP));
  return fd;
}

base::Result<Fd> GameFolder::create_file(std::string_view relative, unsigned mode) const {
  auto parent = parent_of(relative);
  if (!parent) return base::fail(parent.error());
  const std::string name(parent->name);
  if (::unlinkat(parent->fd, name.c_str(), 0) != 0 && errno != ENOENT)
    return base::fail(base::last_os_error());
  const int fd =
      ::openat(parent->fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::fail(base::last_os_error());
  return Fd(fd);
}

base::Result<void> GameFolder::make_dirs(std::string_view relative) const {
  // Each step below takes one clean name (no "/", no NUL, not "." or "..") in the folder above it,
  // opened without following a link, so the walk stays beneath the folder with or without openat2.
  if (!is_clean_relative(relative)) return base::fail(invalid_path());
  Fd at;
  int cur = fd_.get();
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string name(relative.substr(start, end - start));
    int next = open_dir_at(cur, name);
    for (int attempt = 0; next < 0 && attempt < 3; ++attempt) {
      if (errno == ELOOP || errno == ENOTDIR) {
        struct stat st {};
        if (::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          return base::fail(base::last_os_error());
        // Something that is neither a folder nor a link stands where a folder is needed.
        if (!S_ISLNK(st.st_mode)) return base::fail(base::os_error(ENOTDIR));
        if (::unlinkat(cur, name.c_str(), 0) != 0) return base::fail(base::last_os_error());
      } else if (errno != ENOENT) {
        return base::fail(base::last_os_error());
      }
      if (::mkdirat(cur, name.c_str(), 0755) != 0 && errno != EEXIST)
        return base::fail(base::last_os_error());
      next = open_dir_at(cur, name);
    }
    if (next < 0) return base::fail(base::last_os_error());
    at.reset(next);
    cur = next;
    start = end + 1;
  }
  return {};
}

base::Result<void> GameFolder::rename(std::string_view from, std::string_view to) const {
  auto a = parent_of(from);
  if (!a) return base::fail(a.error());
  auto b = parent_of(to);
  if (!b) return base::fail(b.error());
  if (::renameat(a->fd, std::string(a->name).c_str(), b->fd, std::string(b->name).c_str()) != 0)
    return base::fail(base::last_os_error());
  return {};
}

base::Result<void> GameFolder::link(std::string_view from, std::string_view to) const {
  auto a = parent_of(from);
  if (!a) return base::fail(a.error());
  auto b = parent_of(to);
  if (!b) return base::fail(b.error());
  if (::linkat(a->fd, std::string(a->name).c_str(), b->fd, std::string(b->name).c_str(), 0) != 0)
    return base::fail(base::last_os_error());
  return {};
}

base::Result<void> GameFolder::remove_file(std::string_view relative) const {
  auto parent = parent_of(relative);
  if (!parent) return base::fail(parent.error());
  if (::unlinkat(parent->fd, std::string(parent->name).c_str(), 0) != 0)
    return base::fail(base::last_os_error());
  return {};
}

void GameFolder::remove_empty_dir(std::string_view relative) const {
  auto parent = parent_of(relative);
  if (!parent) return;
  const std::string name(parent->name);
  struct stat st {};
  if (::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  ::unlinkat(parent->fd, name.c_str(), S_ISLNK(st.st_mode) ? 0 : AT_REMOVEDIR);
}

namespace {

// `name` in `dirfd` and, for a folder, all it holds. Folders are opened with O_NOFOLLOW, so a link
// met anywhere is removed as a name and never entered.
void remove_entry(int dirfd, const char* name, int depth) {
  if (::unlinkat(dirfd, name, 0) == 0 || (errno != EISDIR && errno != EPERM) || depth > 64) return;
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (DIR* d = ::fdopendir(fd)) {
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n(e->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    for (const std::string& n : names) remove_entry(::dirfd(d), n.c_str(), depth + 1);
    ::closedir(d);
  } else {
    ::close(fd);
  }
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

}  // namespace

void GameFolder::remove_tree(std::string_view relative) const {
  auto parent = parent_of(relative);
  if (!parent) return;
  remove_entry(parent->fd, std::string(parent->name).c_str(), 0);
}

base::Result<FileStatus> GameFolder::status(std::string_view relative) const {
  // By name in the folder that holds it: one call for a file at the top, where most are.
  auto parent = parent_of(relative);
  if (!parent) return base::fail(parent.error());
  struct stat st {};
  if (::fstatat(parent->fd, std::string(parent->name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::fail(base::last_os_error());
  return status_from(st);
}

base::Result<FileStatus> GameFolder::StatusReader::status(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos || !is_clean_relative(relative)) return folder_.status(relative);
  const std::string_view above = relative.substr(0, slash);
  if (!above_fd_.valid() || above != above_) {
    above_fd_.reset();
    auto parent = folder_.parent_of(relative);
    if (!parent) return base::fail(parent.error());
    above_fd_ = std::move(parent->owned);
    above_ = above;
  }
  struct stat st {};
  if (::fstatat(above_fd_.get(), std::string(relative.substr(slash + 1)).c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
      0)
    return base::fail(base::last_os_error());
  return status_from(st);
}

base::Result<std::vector<std::string>> GameFolder::list(std::string_view relative) const {
  auto fd = open_beneath(relative, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::fail(fd.error());
  DIR* d = ::fdopendir(fd->get());
  if (d == nullptr) return base::fail(base::last_os_error());
  (void)fd->release();  // the listing owns it now
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

base::Result<void> GameFolder::replace_file(std::string_view relative, std::string_view temp, unsigned mode,
                                            const Producer& produce) const {
  auto fd = create_file(temp, mode);
  if (!fd) return base::fail(fd.error());
  auto fail_with = [&](base::Error e) -> base::Result<void> {
    (void)remove_file(temp);
    return base::fail(std::move(e));
  };
  // The mode asked for, whatever the umask.
  if (auto r = set_mode(fd->get(), mode); !r) return fail_with(r.error());
  if (auto r = write_synced(std::move(*fd), produce); !r) return fail_with(r.error());
  if (auto r = rename(temp, relative); !r) return fail_with(r.error());
  // The rename itself reaches the disk with the folder's entries; the content is already there.
  const std::size_t slash = relative.rfind('/');
  auto dir = slash == std::string_view::npos
                 ? open_beneath(".", O_RDONLY | O_DIRECTORY)
                 : open_beneath(relative.substr(0, slash), O_RDONLY | O_DIRECTORY);
  if (dir) (void)sync(dir->get());
  return {};
}

}  // namespace platform
