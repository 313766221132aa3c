/*
 * Thin wrappers over GIO and GLib that turn each GError into a failure carrying its message,
 * freeing the error before returning.
 */
#include "platform/opener.h"

#include <gio/gio.h>

namespace platform {

base::Result<void> open_uri(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "cannot open";
    if (err) g_error_free(err);
    return base::fail(text);
  }
  return {};
}

base::Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* err = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) {
    std::string text = err ? err->message : "no file address for " + path.string();
    if (err) g_error_free(err);
    return base::fail(text);
  }
  // The GLib string is copied first, then freed with g_free as GLib requires.
  std::string out = uri;
  g_free(uri);
  return out;
}

}  // namespace platform
