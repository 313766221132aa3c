#pragma once
// The two games' engine user-data folders, where the engine keeps "settings.cfg", "override.cfg"
// and the first game's "logs". On Linux the engine puts them under the local data folder:
// $XDG_DATA_HOME/godot/app_userdata/<name>, else ~/.local/share/godot/app_userdata/<name>.
//
// Both only compute a path: neither looks at the disk or creates anything. Any thread.
// Both fail with "unknown path" when the data folder cannot be resolved.
#include <filesystem>

#include "base/error.h"

namespace gamecfg {

base::Result<std::filesystem::path> glimmerdale_user_dir();
// The second game and its test edition share this folder.
base::Result<std::filesystem::path> orvalde_user_dir();

}  // namespace gamecfg
