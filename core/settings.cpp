#include "core/settings.h"

#include <array>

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
base::Result<std::map<std::string, std::string>> read_dirs(const json::Value& v) {
  if (v.kind != json::Kind::Object) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [k, val] : v.members) {
    auto s = json::read_string(val);
    if (!s) return std::unexpected(s.error());
    out[k] = std::move(*s);  // a repeated key keeps its last value
  }
  return out;
}

template <class T, class F>
std::function<base::Result<void>(Settings&, const json::Value&)> into(T Settings::*field, F read) {
  return [field, read](Settings& s, const json::Value& v) -> base::Result<void> {
    auto r = read(v);
    if (!r) return std::unexpected(r.error());
    s.*field = std::move(*r);
    return {};
  };
}

const std::array<json::Field<Settings>, 6>& settings_fields() {
  static const std::array<json::Field<Settings>, 6> fields = {{
      {"installDir", into(&Settings::installDir, json::read_optional_string), [](Settings&) {}},
      {"installDirs", into(&Settings::installDirs, read_dirs), [](Settings&) {}},
      {"game", into(&Settings::game, json::read_string), [](Settings&) {}},
      {"hideOnPlay", into(&Settings::hideOnPlay, json::read_bool), [](Settings&) {}},
      {"locale", into(&Settings::locale, json::read_optional_string), [](Settings&) {}},
      {"region", into(&Settings::region, json::read_string), [](Settings&) {}},
  }};
  return fields;
}
}  // namespace

base::Result<Settings> read_settings(const json::Value& v) {
  return json::read_record<Settings>(v, "Settings", settings_fields(), default_settings());
}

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
  w.begin_object();
  w.key("installDir").optional_string(s.installDir);
  w.key("installDirs").begin_object();
  for (const auto& [k, v] : s.installDirs) w.key(k).string(v);
  w.end_object();
  w.key("game").string(s.game);
  w.key("hideOnPlay").boolean(s.hideOnPlay);
  w.key("locale").optional_string(s.locale);
  w.key("region").string(s.region);
  w.end_object();
}

std::string write_settings(const Settings& s) {
  json::Writer w(true);
  write_settings_json(w, s);
  return w.take();
}

}  // namespace core
