#pragma once
// The constant application context: everything the shell needs to know before the first window
// opens. Built once per process by `generate_context`; read-only afterwards, from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "web/page_files.h"

namespace web {

struct Rgba {
  std::uint8_t r, g, b, a;
};

struct WindowConfig {
  std::string label;
  std::string page;  // path of the page in the page files
  std::string title;
  double width, height;  // logical pixels
  std::optional<double> min_width, min_height, max_width, max_height;
  bool center;
  bool decorations;
  bool resizable, maximizable, minimizable, closable;
  bool visible, focus;
  Rgba background_color;
  bool incognito;  // false: local storage survives between runs
  bool drag_drop_enabled;
  bool zoom_hotkeys_enabled;
  bool devtools;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;        // base64 of the minisign public-key text
  std::string install_mode;  // "passive"
};

struct AppConfig {
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;  // without script-src: serving adds it with the script hashes
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  UpdaterConfig updater;
};

struct PackageInfo {
  std::string name, version, authors, description, package_name;
};

// What the page of the window "main" may call besides the launcher's commands.
struct Capability {
  std::vector<std::string> windows;         // window label patterns
  bool local_only;                          // only the page served from the page files
  std::vector<std::string> permissions;     // "plugin:<plugin>|<operation>"
  std::vector<std::string> open_url_allow;  // scope patterns of plugin:opener|open_url; "*" any run
};

struct AppContext {
  AppConfig config;
  const PageFiles* page_files;
  PackageInfo package;
  // The window icon as an embedded PNG (the executable's icon resource on this platform); the
  // shell decodes it. Empty when none.
  std::span<const std::uint8_t> default_window_icon;
  Capability capability;
};

// Builds the context around the given page files. Reads no file. A configured value that does not
// parse is a fault of the build and throws std::logic_error.
AppContext generate_context(const PageFiles& files);

// The body of the start-up thread that builds the context (run on an 8 MiB stack by the start-up).
AppContext context_thread_main(const PageFiles& files);

// The policy's origin of the command bridge.
inline constexpr const char* IPC_ORIGIN = "http://ipc.localhost";

}  // namespace web
