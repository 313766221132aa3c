#pragma once
// What the file system says about a name, in the launcher's own terms. Errors are operating-system
// errors. Any thread.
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

struct FileStatus {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;  // bytes; for a link, those of the path it holds
  FileTime modified;
  std::uint64_t links = 0;  // names the file has (hard links)
};

// The status of the name itself: a symbolic link is reported as a link, never followed.
base::Result<FileStatus> link_status(const std::filesystem::path& path);

}  // namespace platform
