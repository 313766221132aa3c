#pragma once
// Opening folders and addresses with the desktop's default handler (GIO), never through a shell.
#include <filesystem>
#include <string>

#include "base/error.h"

namespace platform {

// Opens a folder in the file manager (its file:// URI with the default handler).
base::Result<void> open_folder(const std::filesystem::path& path);
// Opens an address (https://...) with the default handler.
base::Result<void> open_uri(const std::string& uri);

}  // namespace platform
