#pragma once
// File operations the launcher needs beyond the standard library, with the launcher's error texts.
#include <filesystem>
#include <functional>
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

// The same with the content made piece by piece: `produce` hands each piece to the function it is
// given, which writes it to `temp` and fails with the write's error. For content too large to hold
// whole beside the record it comes from.
using PieceWriter = std::function<base::Result<void>(std::string_view)>;
base::Result<void> replace_file_in_pieces(const std::filesystem::path& path, const std::filesystem::path& temp,
                                          unsigned mode,
                                          const std::function<base::Result<void>(const PieceWriter&)>& produce);

// Creates a folder with every missing parent; an existing folder is fine.
base::Result<void> create_dirs(const std::filesystem::path& path);

}  // namespace platform
