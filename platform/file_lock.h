#pragma once
// An exclusive lock on a file, held while its descriptor stays open and given up with it, also when
// the process dies. Errors are operating-system errors. Any thread.
#include <filesystem>

#include "base/error.h"
#include "platform/file_io.h"

namespace platform {

// The lock file at `path`, created (0600) when missing; never opened through a link.
base::Result<Fd> open_lock_file(const std::filesystem::path& path);
// Takes the lock without waiting: false when another process holds it.
base::Result<bool> try_lock(const Fd& file);

}  // namespace platform
