#include "engine/uninstall.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/apply.h"
#include "engine/installed.h"
#include "engine/leftovers.h"
#include "engine/manifest_path.h"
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
  // A job that never ended (killed, or the power cut) noted the parts and folders it made.
  const std::optional<JobNote> note = read_job_note(*folder);
  std::vector<std::string_view> candidates;
  // The folder that directly holds a game file or a part goes once it is empty; a folder above it
  // goes only when it holds a file of the game itself, or when an unfinished job noted making it.
  auto add_parent = [&](std::string_view path) {
    if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos)
      candidates.push_back(path.substr(0, slash));
  };
  std::optional<Installed> installed = read_installed(*folder);
  if (installed) {
    std::vector<std::string_view> targets;
    for (const FileEntry& f : installed->manifest.files) {
      if (!is_safe_manifest_path(f.path)) continue;
      targets.push_back(f.path);
      add_parent(f.path);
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
  }
  if (note) {
    for (const std::string& part : note->parts) {
      (void)folder->remove_file(part);
      add_parent(part);
    }
    candidates.insert(candidates.end(), note->folders.begin(), note->folders.end());
  }
  // Deepest first, so that a folder whose only content was an emptied folder goes after it.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](auto a, auto b) { return component_count(a) > component_count(b); });
  std::unordered_set<std::string_view> tried;
  // Only an empty folder goes (or a link in a folder's place); whatever else happens is no matter.
  for (std::string_view candidate : candidates)
    if (tried.insert(candidate).second) folder->remove_empty_dir(candidate);
  // What a job left to delete in the background lies in the state folder too; deleting it from
  // both sides at once is no matter, as every deletion there ignores a name already gone.
  folder->remove_tree(STATE_DIR);
  // The install folder itself may be the player's link; removing the path removes only an empty
  // folder, never a link or its target.
  (void)platform::remove_empty_dir(dir);
  return {};
}

}  // namespace engine
