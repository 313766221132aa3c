/*
 * Builds each game's folder from the local data folder plus "godot/app_userdata" and a fixed
 * project name, without touching the disk.
 */
#include "gamecfg/user_dirs.h"

#include "platform/folders.h"

namespace gamecfg {

namespace {
base::Result<std::filesystem::path> engine_user_dir(const char* project) {
  auto base = platform::local_data_dir();
  if (!base) return base::fail("unknown path");
  return *base / "godot" / "app_userdata" / project;
}
}  // namespace

base::Result<std::filesystem::path> glimmerdale_user_dir() {
  return engine_user_dir("tarvezzin");
}
base::Result<std::filesystem::path> orvalde_user_dir() {
  return engine_user_dir("tarvessin-vennmarch");
}

}  // namespace gamecfg
