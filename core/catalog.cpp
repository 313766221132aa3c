/*
 * Answers questions about the three built-in games from one static table: which row an id names,
 * where a game's files live and which addresses serve it. A game's install folder is the one
 * chosen in the settings, checked to be absolute, else the local application-data folder joined
 * with the game's name. A feed URL comes from a per-game environment variable holding valid UTF-8,
 * else from a process-wide origin that set_feed_region switches between site and mirror under a
 * shared mutex, so the region must be set before the feed is asked for.
 */
#include "core/catalog.h"

#include <cstdlib>
#include <format>
#include <mutex>
#include <shared_mutex>

#include "base/utf8.h"
#include "build_config.h"
#include "core/settings.h"
#include "platform/folders.h"

namespace core {

const std::array<CatalogEntry, 3>& game_catalog() {
  // Built once on first call; only orvalde has its own site and mirror, and only orvalde-test a
  // test server.
  static const std::array<CatalogEntry, 3> catalog = {{
      {std::nullopt, std::nullopt, std::nullopt, "glimmerdale", "game", "Tarvessin Glimmerdale", true},
      {build_config::ORVALDE_SITE_ORIGIN, build_config::ORVALDE_MIRROR_ORIGIN, std::nullopt, "orvalde",
       "vennmarch", "Tarvessin Vennmarch", true},
      {std::nullopt, std::nullopt, build_config::TEST_SERVER_ORIGIN, "orvalde-test", "vennmarch-test",
       "Tarvessin Vennmarch Test", false},
  }};
  return catalog;
}

std::string_view site_origin() {
  return build_config::SITE_ORIGIN;
}
std::string_view mirror_origin() {
  return build_config::MIRROR_ORIGIN;
}

base::Result<const CatalogEntry*> find_game(std::string_view id) {
  // The pointer returned points into the static table, so it stays valid for the life of the
  // process.
  for (const CatalogEntry& e : game_catalog())
    if (e.id == id) return &e;
  return base::fail(std::format("unknown game: {}", id));
}

base::Result<std::filesystem::path> default_install_dir(std::string_view name) {
  auto base_dir = platform::local_data_dir();
  if (!base_dir) return std::unexpected(base_dir.error());
  return *base_dir / name;
}

namespace {
// The text stored for a game: `installDir` for the first game, `installDirs` for the others.
const std::string* chosen_text(const Settings& s, const CatalogEntry& entry) {
  // The pointer points into `s` and is valid only while `s` lives.
  if (entry.id == "glimmerdale") return s.installDir ? &*s.installDir : nullptr;
  auto it = s.installDirs.find(std::string(entry.id));
  return it != s.installDirs.end() ? &it->second : nullptr;
}
}  // namespace

base::Result<std::optional<std::filesystem::path>> chosen_install_dir(const Settings& s,
                                                                      const CatalogEntry& entry) {
  const std::string* chosen = chosen_text(s, entry);
  // Reading takes empty text as "none chosen", while check_chosen_install_dirs refuses it when
  // settings are stored.
  if (!chosen || chosen->empty()) return std::optional<std::filesystem::path>();
  // Only a leading '/' counts as absolute: "games/x" and "~/x" both fail.
  if (chosen->front() != '/')
    return base::fail(std::format("the install folder of {} is not an absolute path: {}", entry.name,
                                  base::lossy_utf8(*chosen)));
  return std::optional<std::filesystem::path>(*chosen);
}

base::Result<void> check_chosen_install_dirs(const Settings& s) {
  for (const CatalogEntry& e : game_catalog()) {
    // Tested before chosen_install_dir, which would let empty text pass as "none chosen"; the
    // first failing game ends the check.
    if (const std::string* chosen = chosen_text(s, e); chosen && chosen->empty())
      return base::fail(std::format("the install folder of {} is empty", e.name));
    if (auto chosen = chosen_install_dir(s, e); !chosen) return std::unexpected(chosen.error());
  }
  return {};
}

base::Result<std::filesystem::path> install_dir(const CatalogEntry& entry) {
  auto chosen = chosen_install_dir(load_settings(), entry);
  if (!chosen) return std::unexpected(chosen.error());
  if (*chosen) return **chosen;
  return default_install_dir(entry.name);
}

base::Result<GameDir> find_game_dir(std::string_view id) {
  auto entry = find_game(id);
  if (!entry) return std::unexpected(entry.error());
  auto dir = install_dir(**entry);
  if (!dir) return std::unexpected(dir.error());
  return GameDir{*entry, std::move(*dir)};
}

std::string server_url(const CatalogEntry& entry, std::string_view region) {
  bool msk = region == "msk";
  // For orvalde with "msk" this is ORVALDE_MIRROR_ORIGIN; a game with a site but no mirror falls
  // back to its site.
  if (entry.site) return std::string(msk ? entry.mirror.value_or(*entry.site) : *entry.site);
  return std::string(msk ? mirror_origin() : site_origin());
}

namespace {
// The default feed origin. Only the two constants are ever stored, so a reference suffices.
std::shared_mutex feed_origin_lock;
// A view of a build_config constant, which lives as long as the program, so no copy is needed.
std::string_view feed_origin = build_config::SITE_ORIGIN;
}  // namespace

void set_feed_region(std::string_view region) {
  std::unique_lock lock(feed_origin_lock);
  feed_origin = region == "msk" ? mirror_origin() : site_origin();
}

std::string feed_env_var(const CatalogEntry& entry) {
  if (entry.id == "glimmerdale") return "QX_LAUNCHER_FEED";
  std::string name = "QX_LAUNCHER_FEED_";
  // Only ASCII a–z are raised by 32, so "orvalde-test" gives QX_LAUNCHER_FEED_ORVALDE_TEST.
  for (char c : entry.id) name += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return name;
}

std::string feed_url(const CatalogEntry& entry) {
  std::string url;
  const char* env = std::getenv(feed_env_var(entry).c_str());
  if (env && base::is_valid_utf8(env)) {
    url = env;
  } else {
    std::string origin;
    {
      std::shared_lock lock(feed_origin_lock);
      // Copied under the shared lock so that a concurrent set_feed_region cannot change the view
      // mid-read.
      origin = feed_origin;
    }
    url = std::format("{}/downloads/{}/", origin, entry.slug);
  }
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

}  // namespace core
