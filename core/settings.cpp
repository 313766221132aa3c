/*
 * Locates, reads and writes the launcher's settings JSON. One table, kSettingsRows, binds each
 * JSON key to a Settings field and drives both read_settings and the two writers. load_settings
 * falls back to the defaults at each step that fails.
 */
#include "core/settings.h"

#include "base/json_rows.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace core {

Settings default_settings() {
  return Settings{};
}

base::Result<std::filesystem::path> settings_path() {
  auto roaming = platform::roaming_data_dir();
  if (!roaming) return std::unexpected(roaming.error());
  return *roaming / "com.tarvessin.launcher" / "settings.json";
}

namespace {

constexpr json::Row<Settings> kSettingsRows[] = {
    json::row<&Settings::installDir>("installDir"),
    json::row<&Settings::installDirs>("installDirs"),
    json::row<&Settings::game>("game"),
    json::row<&Settings::hideOnPlay>("hideOnPlay"),
    json::row<&Settings::locale>("locale"),
    json::row<&Settings::region>("region"),
};

}  // namespace

base::Result<Settings> read_settings(const json::Value& v) {
  // The member initialisers of Settings, through default_settings(), serve as the base record that
  // is handed to read_record.
  return json::read_record<Settings>(v, "Settings", kSettingsRows, default_settings());
}

// The fallbacks come in turn: no roaming folder, an unreadable file, JSON that does not parse, and
// a tree that does not read as a Settings record.
Settings load_settings() {
  auto path = settings_path();
  if (!path) return default_settings();
  auto bytes = platform::read_file(*path);
  if (!bytes) return default_settings();
  auto tree = json::parse(*bytes);
  if (!tree) return default_settings();
  auto s = read_settings(*tree);
  return s ? std::move(*s) : default_settings();
}

void write_settings_json(json::Writer& w, const Settings& s) {
  json::write_record<Settings>(w, s, kSettingsRows);
}

std::string write_settings(const Settings& s) {
  json::Writer w(true);
  write_settings_json(w, s);
  return w.take();
}

}  // namespace core
