#pragma once
// Free-space figures of the volume that holds a path.
#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace platform {

struct VolumeSpace {
  std::uint64_t free = 0;       // free bytes of the volume
  std::uint64_t available = 0;  // free bytes the calling user may write (reserved blocks and quotas aside)
  std::uint64_t total = 0;      // block size times block count, saturating at 2^64 - 1
  std::uint64_t cluster = 0;    // bytes per block
};

// statvfs of the path. Any thread.
base::Result<VolumeSpace> volume_space(const std::filesystem::path& path);

}  // namespace platform
