#include "engine/uninstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <vector>

#include "engine/apply.h"
#include "engine/installed.h"

namespace engine {

namespace {

std::size_t component_count(const std::filesystem::path& p) {
  return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

}  // namespace

base::Result<void> uninstall_game_files(const std::filesystem::path& dir) {
  if (auto installed = read_installed(dir)) {
    std::vector<std::filesystem::path> candidates;
    std::vector<std::filesystem::path> targets;
    for (const FileEntry& f : installed->manifest.files) {
      auto target = join_safe_manifest_path(dir, f.path);
      if (!target) continue;
      targets.push_back(*target);
      if (target->has_parent_path()) candidates.push_back(target->parent_path());
    }
    for (const auto& target : targets) {
      struct stat st {};
      if (::stat(target.c_str(), &st) != 0) continue;
      // Unlinking needs no write permission on the file itself, so read-only files go too.
      if (::unlink(target.c_str()) != 0) return std::unexpected(in_use_error(target, base::last_os_error()));
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return component_count(a) > component_count(b); });
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const auto& folder : candidates) {
      if (folder == dir) continue;
      ::rmdir(folder.c_str());  // only an empty folder goes; whatever else happens is no matter
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(state_dir(dir), ec);
  ::rmdir(dir.c_str());
  return {};
}

}  // namespace engine
