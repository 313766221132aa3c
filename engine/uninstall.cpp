#include "engine/uninstall.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/apply.h"
#include "engine/installed.h"
#include "engine/part_file.h"
#include "platform/file_io.h"
#include "platform/game_folder.h"

namespace engine {

namespace {

std::size_t component_count(std::string_view p) {
  return static_cast<std::size_t>(std::count(p.begin(), p.end(), '/')) + 1;
}

}  // namespace

base::Result<void> uninstall_game_files(const std::filesystem::path& dir) {
  auto folder = platform::GameFolder::open(dir);
  if (!folder) return {};  // no folder, nothing of ours in it
  if (auto installed = read_installed(*folder)) {
    std::vector<std::string_view> candidates;
    std::vector<std::string_view> targets;
    for (const FileEntry& f : installed->manifest.files) {
      if (!is_safe_manifest_path(f.path)) continue;
      targets.push_back(f.path);
      if (const std::size_t slash = f.path.rfind('/'); slash != std::string::npos)
        candidates.push_back(std::string_view(f.path).substr(0, slash));
    }
    for (std::string_view target : targets) {
      // Nothing is reached through a link: a path through one is not there for us, and a link at
      // a file's place goes as the name it is, its target untouched.
      if (!folder->status(target)) continue;
      // Unlinking needs no write permission on the file itself, so read-only files go too.
      if (auto r = folder->remove_file(target); !r)
        return std::unexpected(in_use_error(join_manifest_path(dir, target), std::move(r.error())));
    }
    // The part files that a job which ended early left beside them, in either form of their name.
    const std::unordered_set<std::string_view> listed(targets.begin(), targets.end());
    for (std::string_view target : targets)
      (void)folder->remove_file(
          part_path(target, [&](std::string_view name) { return listed.contains(name); }));
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](auto a, auto b) { return component_count(a) > component_count(b); });
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    // Only an empty folder goes (or a link in a folder's place); whatever else happens is no matter.
    for (std::string_view candidate : candidates) folder->remove_empty_dir(candidate);
  }
  // What a job left to delete in the background lies in the state folder too; deleting it from
  // both sides at once is no matter, as every deletion there ignores a name already gone.
  folder->remove_tree(STATE_DIR);
  // The install folder itself may be the player's link; removing the path removes only an empty
  // folder, never a link or its target.
  (void)platform::remove_empty_dir(dir);
  return {};
}

}  // namespace engine
