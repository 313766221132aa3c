/*
 * Assembles the shell's fixed configuration, package metadata and main-window permission grant,
 * checks the configured version and development address, and bundles them with the page files and
 * embedded icon. generate_context does all the work and context_thread_main only forwards to it.
 * The result holds a pointer to the caller's page files, so those must outlive the context.
 */
#include "web/app_context.h"

#include <charconv>
#include <stdexcept>

#include "build_config.h"

namespace web {

std::span<const std::uint8_t> window_icon_png();  // generated from web/icon.png

namespace {

// The configured version must be a plain semantic version; anything else is a broken build.
void check_semver(const std::string& v) {
  // Walks exactly three dot-separated unsigned numbers; for "1.2.3" the parts end at positions 1,
  // 3 and 5, and 5 equals the size, so it passes.
  size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    unsigned long n = 0;
    auto [end, ec] = std::from_chars(v.data() + pos, v.data() + v.size(), n);
    // Rejects a part with no digits, as in "1..2", or one too large for unsigned long.
    if (ec != std::errc{} || end == v.data() + pos) throw std::logic_error("invalid version " + v);
    pos = static_cast<size_t>(end - v.data());
    if (part < 2) {
      // A version with only two parts, such as "1.2", fails here because no dot follows the second
      // number.
      if (pos >= v.size() || v[pos] != '.') throw std::logic_error("invalid version " + v);
      ++pos;
    }
  }
  // Trailing text after the third number, such as the suffix in "1.2.3-rc", is rejected.
  if (pos != v.size()) throw std::logic_error("invalid version " + v);
}

std::string content_security_policy() {
  std::string csp =
      "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; connect-src 'self' ipc:";
  // Each origin is appended to connect-src because that directive is last in the base string;
  // reordering the directives would attach the origins to another one.
  for (const char* origin : {IPC_ORIGIN, build_config::SITE_ORIGIN, build_config::MIRROR_ORIGIN,
                             build_config::ORVALDE_SITE_ORIGIN, build_config::ORVALDE_MIRROR_ORIGIN}) {
    csp += ' ';
    csp += origin;
  }
  return csp;
}

}  // namespace

AppContext generate_context(const PageFiles& files) {
  AppConfig config{
      .product_name = "Tarvessin Glimmerdale Launcher",
      .executable_name = "Tarvessin Launcher",
      .version = "0.1.26",
      .identifier = "com.tarvessin.launcher",
      .windows = {WindowConfig{
          .label = "main",
          .page = "index.html",
          .title = "Tarvessin",
          .width = 1120,
          .height = 680,
          .min_width = 960,
          .min_height = 600,
          .max_width = std::nullopt,
          .max_height = std::nullopt,
          .center = true,
          .decorations = false,
          .resizable = true,
          .maximizable = true,
          .minimizable = true,
          .closable = true,
          .visible = true,
          .focus = true,
          .background_color = {0x1c, 0x19, 0x17, 0xff},
          .incognito = false,
          .drag_drop_enabled = true,
          .zoom_hotkeys_enabled = false,
          .devtools = false,
      }},
      .csp = content_security_policy(),
      .dev_url = "http://localhost:3200/",
      .frontend_dist = "../.output/public",
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"},
      .updater = {.endpoints = {std::string(build_config::SITE_ORIGIN) + "/downloads/launcher/latest.json"},
                  .pubkey = build_config::UPDATER_PUBKEY,
                  .install_mode = "passive"},
  };
  check_semver(config.version);
  if (config.dev_url.rfind("http://", 0) != 0) throw std::logic_error("invalid development address");

  // Takes name and version from config here, before config is moved into the result.
  PackageInfo package{.name = config.product_name,
                      .version = config.version,
                      .authors = "",
                      .description = "Лаунчер Tarvessin: Glimmerdale",
                      .package_name = "qx-launcher"};

  // The shell carries only the operations the page sends, so the grant lists exactly those.
  Capability capability{
      .windows = {"main"},
      .local_only = true,
      .permissions = {"plugin:event|listen", "plugin:window|minimize", "plugin:window|close",
                      "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
                      "plugin:dialog|open", "plugin:dialog|message", "plugin:opener|open_url",
                      "plugin:process|restart"},
      .open_url_allow = {build_config::SITE_ORIGIN, std::string(build_config::SITE_ORIGIN) + "/*",
                         build_config::ORVALDE_SITE_ORIGIN,
                         std::string(build_config::ORVALDE_SITE_ORIGIN) + "/*"},
  };

  // page_files stores the address of the argument, not a copy.
  return AppContext{.config = std::move(config),
                    .page_files = &files,
                    .package = std::move(package),
                    .default_window_icon = window_icon_png(),
                    .capability = std::move(capability)};
}

AppContext context_thread_main(const PageFiles& files) {
  return generate_context(files);
}

}  // namespace web
