#pragma once
// Opening folders and addresses with the desktop's default handler (GIO), never through a shell.
#include <filesystem>
#include <string>

#include "base/error.h"

namespace platform {

// The file:// address of an absolute path, every byte that is not plain in a URI escaped, so a
// name holding "://", "#" or a byte that is not UTF-8 still names that folder. A relative path
// has no such address and fails.
base::Result<std::string> file_uri(const std::filesystem::path& path);
// Opens an address (https://..., file://...) with the default handler.
base::Result<void> open_uri(const std::string& uri);

}  // namespace platform
