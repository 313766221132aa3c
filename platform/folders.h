#pragma once
// The per-user folders the launcher uses. Nothing here touches the file system.
#include <filesystem>

#include "base/error.h"

namespace platform {

// Roaming application data: $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
// Fails with "unknown path" when neither can be resolved.
base::Result<std::filesystem::path> roaming_data_dir();
// Local application data: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
// Fails with "unknown path" when neither can be resolved.
base::Result<std::filesystem::path> local_data_dir();
// The user's cache folder: $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache.
// Fails with "unknown path" when neither can be resolved.
base::Result<std::filesystem::path> cache_dir();

}  // namespace platform
