#include "platform/folders.h"

#include <cstdlib>

namespace platform {

namespace {
// An XDG variable counts only when it holds an absolute path, as the XDG rules say.
base::Result<std::filesystem::path> xdg_dir(const char* var, const char* home_relative) {
  if (const char* v = std::getenv(var); v && v[0] == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / home_relative;
  return base::fail("unknown path");
}
}  // namespace

base::Result<std::filesystem::path> roaming_data_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}
base::Result<std::filesystem::path> local_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}
base::Result<std::filesystem::path> cache_dir() {
  return xdg_dir("XDG_CACHE_HOME", ".cache");
}

}  // namespace platform
