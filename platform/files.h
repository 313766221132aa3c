#pragma once
// File operations the launcher needs beyond the standard library, with the launcher's error texts.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// Reads a whole file. Errors are operating-system errors.
base::Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that a reader sees the old or the new content, never a part:
// the bytes go to `temp` (removed first, then created fresh with O_EXCL|O_NOFOLLOW so that a planted
// link cannot redirect the write), which is then renamed over `path`. `temp` defaults to `path`
// with ".tmp" appended. On failure the temporary file is removed and `path` is untouched.
base::Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                const std::filesystem::path& temp = {}, unsigned mode = 0644);

// Creates a folder with every missing parent; an existing folder is fine.
base::Result<void> create_dirs(const std::filesystem::path& path);

}  // namespace platform
