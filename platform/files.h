#pragma once
// File operations the launcher needs beyond the standard library, with the launcher's error texts.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_io.h"

namespace platform {

// Reads a whole file. Errors are operating-system errors; a FIFO, socket or device is never opened
// and fails with "not a regular file", so a reader never blocks on one.
base::Result<std::string> read_file(const std::filesystem::path& path);

// Whether a whole-file write may replace `path` (followed if it is a link): fine when nothing is
// there; a FIFO, socket or device fails with "cannot write PATH: not a regular file"; a file we may
// not write, or one that nobody may write (the user made it read-only), fails with the system's
// permission text.
base::Result<void> check_writable(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that a reader sees the old or the new content, never a part. What
// the user set on the file is kept: a symbolic link is followed and its final target replaced; the
// target's mode is kept (a new file gets `mode` under the umask); a file refused by
// `check_writable` is not written. The bytes go to a fresh temporary file beside the target (a
// name of the form ".NAME.<random>.tmp", created with O_EXCL|O_NOFOLLOW, so it never meets a file
// of the user's), which is then renamed over it. When `temp` is given, that exact name is used
// instead, after removing whatever stands there (for names in a folder of our own). The temporary
// file is synced before the rename and the folder after it, so that a power cut never leaves an
// empty file behind on a file system that does not order them itself. On failure the temporary
// file is removed and the target is untouched.
base::Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                const std::filesystem::path& temp = {}, unsigned mode = 0644);

// The same with the content made piece by piece: `produce` hands each piece to the function it is
// given, which writes it to the temporary file and fails with the write's error. For content too
// large to hold whole beside the record it comes from.
base::Result<void> replace_file_in_pieces(const std::filesystem::path& path,
                                          const std::filesystem::path& temp, unsigned mode,
                                          const Producer& produce);

// Creates a folder with every missing parent; an existing folder is fine.
base::Result<void> create_dirs(const std::filesystem::path& path);

// A folder of this user's that nobody else may enter: created (0700) when missing, its mode
// narrowed to 0700 when it is wider. A link, anything that is not a folder, and another user's
// folder are refused, each with a text naming the path.
base::Result<void> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace platform
