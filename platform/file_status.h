#pragma once
// What the file system says about a file, in the launcher's own terms: the one record of a file's
// metadata that engine/, core/ and gamecfg/ read. A port to another system fills it from that
// system's own call (its file attributes, its volume and file numbers). Errors are
// operating-system errors ("{text} (os error {n})"). Any thread.
#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace platform {

enum class FileKind { Regular, Folder, Link, Other };

// A moment as the file system keeps it: seconds since 1970 (negative before) and the nanoseconds
// into that second.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// Which file a name or a descriptor stands for: the volume and the file's number on it. Two
// statuses with the same identity are one file, whatever names it has now.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t number = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileStatus {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;  // bytes; for a link, those of the path it holds
  FileTime modified;
  std::uint64_t links = 0;  // names the file has (hard links)
  unsigned mode = 0;        // the permission bits, as `set_mode` takes them (0755)
  FileIdentity identity;
};

// The status of the name itself: a symbolic link is reported as a link, never followed.
base::Result<FileStatus> link_status(const std::filesystem::path& path);
// The status of what `path` names, links followed.
base::Result<FileStatus> status_of(const std::filesystem::path& path);
// The status of the file an open descriptor holds (see platform/file_io.h), whatever stands at
// its name by now.
base::Result<FileStatus> status_of(int fd);

}  // namespace platform
