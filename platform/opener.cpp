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

base::Result<void> open_folder(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  auto r = open_uri(uri);
  g_free(uri);
  g_object_unref(file);
  return r;
}

}  // namespace platform
