#pragma once
// The launcher's built-in game catalog, install folders, server addresses and feed URLs.
// Nothing is cached: the settings and the environment are read again on every call.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace core {

struct Settings;

struct CatalogEntry {
  std::optional<std::string_view> site;
  std::optional<std::string_view> mirror;
  std::optional<std::string_view> test_server;
  std::string_view id;
  std::string_view slug;
  std::string_view name;
  bool pass_server;
};

// The three games, in catalog order: glimmerdale, orvalde, orvalde-test.
const std::array<CatalogEntry, 3>& game_catalog();

std::string_view site_origin();    // SITE_ORIGIN
std::string_view mirror_origin();  // MIRROR_ORIGIN

// The row whose id equals `id` byte for byte, or "unknown game: {id}".
base::Result<const CatalogEntry*> find_game(std::string_view id);
// The local application-data folder joined with `name`, or "unknown path".
base::Result<std::filesystem::path> default_install_dir(std::string_view name);
// The folder the player chose for a game in `settings`: nullopt when none is chosen (null, or the
// empty text an older file may hold), the path when it is absolute, else an error naming the text.
// The one rule for chosen folders, both where they are stored and where they are used: a relative
// folder would land wherever the launcher happened to be started.
base::Result<std::optional<std::filesystem::path>> chosen_install_dir(const Settings& settings,
                                                                      const CatalogEntry& entry);
// Where settings are stored: every catalog game's chosen folder is null or an absolute path; the
// empty text is refused too (null is how "no folder of my own" is said).
base::Result<void> check_chosen_install_dirs(const Settings& settings);
// The game's install folder: the chosen one from the settings, else the default; an error when the
// chosen one is not an absolute path.
base::Result<std::filesystem::path> install_dir(const CatalogEntry& entry);
// A game and its install folder, as every command on one game's files looks them up.
struct GameDir {
  const CatalogEntry* entry;
  std::filesystem::path dir;
};
// The row of `id` and its `install_dir`: "unknown game: {id}", or why the folder is not known.
base::Result<GameDir> find_game_dir(std::string_view id);
// The origin passed after "--server" for a region; whether it is passed is game_play's decision.
std::string server_url(const CatalogEntry& entry, std::string_view region);
// Sets the process-wide default feed origin: the mirror for exactly "msk", else the site.
void set_feed_region(std::string_view region);
// The game's feed URL, always ending in "/": the QX_LAUNCHER_FEED[_ID] variable when set and valid
// UTF-8, else "{origin}/downloads/{slug}/". Never fails.
std::string feed_url(const CatalogEntry& entry);
// The environment variable that overrides a game's feed.
std::string feed_env_var(const CatalogEntry& entry);

}  // namespace core
