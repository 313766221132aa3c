#pragma once
// The launcher settings file "settings.json" in the roaming folder "com.tarvessin.launcher".
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace core {

struct Settings {
  std::optional<std::string> installDir;
  std::map<std::string, std::string> installDirs;
  std::string game = "glimmerdale";
  bool hideOnPlay = true;
  std::optional<std::string> locale;
  std::string region = "direct";
};

Settings default_settings();
// The file's path, or "unknown path". Creates nothing.
base::Result<std::filesystem::path> settings_path();
// Reads the file; a missing, unreadable or damaged file gives the defaults. Never fails. Any thread.
Settings load_settings();
// Reads a Settings record in object or array form ("struct Settings" names the type in messages).
base::Result<Settings> read_settings(const json::Value& v);
// The exact pretty form the file holds: two-space indent, no final line end.
std::string write_settings(const Settings& s);
// The compact JSON object of a Settings record.
void write_settings_json(json::Writer& w, const Settings& s);

}  // namespace core
