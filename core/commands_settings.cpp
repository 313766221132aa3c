/*
 * Answers the page's two settings commands, both on the main thread. settings_get returns a
 * two-element JSON array: the stored settings, then an object mapping each catalog id to its
 * default install folder. settings_set reads a Settings record from the "settings" argument,
 * checks its chosen folders, creates the settings file's parent folder and replaces the file.
 */
#include <format>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "core/catalog.h"
#include "core/commands.h"
#include "core/settings.h"
#include "platform/files.h"

namespace core {

namespace {

Answer settings_get(CommandContext&, const Call&) {
  // The default folders come first: when one cannot be resolved the settings are not read.
  std::vector<std::pair<std::string_view, std::string>> dirs;
  for (const CatalogEntry& e : game_catalog()) {
    auto dir = default_install_dir(e.name);
    if (!dir) return answer_error(dir.error().text());
    dirs.emplace_back(e.id, base::lossy_utf8(dir->string()));
  }
  json::Writer w;
  w.begin_array();
  write_settings_json(w, load_settings());
  w.begin_object();
  for (const auto& [id, dir] : dirs) w.key(id).string(dir);
  w.end_object();
  w.end_array();
  return w.take();
}

Answer settings_set(CommandContext&, const Call& call) {
  auto settings = arg_record<Settings>(call, "settings", read_settings);
  if (!settings) return answer_error(settings.error());
  // The chosen folders are checked before anything touches disk, so a rejected record leaves the
  // stored file as it was.
  if (auto r = check_chosen_install_dirs(*settings); !r) return answer_error(r.error().text());
  auto path = settings_path();
  if (!path) return answer_error(path.error().text());
  if (auto r = platform::create_dirs(path->parent_path()); !r) return answer_error(r.error().text());
  if (auto r = platform::replace_file(*path, write_settings(*settings)); !r)
    return answer_error(r.error().text());
  return answer_null();
}

}  // namespace

void register_settings_commands(Dispatcher& d) {
  d.add("settings_get", Runs::Main, settings_get);
  d.add("settings_set", Runs::Main, settings_set);
}

}  // namespace core
