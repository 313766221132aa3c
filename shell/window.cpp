// The window "main" and its web view.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "platform/folders.h"
#include "shell/state.h"

// Last: Xlib's macros (Bool, Status, …) would break the headers above.
#include <gdk/gdkx.h>

namespace shell {

namespace {

// WebKit releases the memory it holds for later (script code not running, caches, decoded
// pictures, its allocators' free pages) only once a web process uses more than a share of this
// limit; by default the limit is the machine's memory, so it never does. The started page holds
// about 50 MiB of its own: past the strict share it is asked to release what it can, and it is
// never ended for its size.
constexpr unsigned PAGE_MEMORY_LIMIT_MB = 100;
constexpr double PAGE_MEMORY_CONSERVATIVE = 0.33;
constexpr double PAGE_MEMORY_STRICT = 0.45;
constexpr double PAGE_MEMORY_POLL_S = 10;

WebKitMemoryPressureSettings* memory_pressure_settings() {
  WebKitMemoryPressureSettings* m = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(m, PAGE_MEMORY_LIMIT_MB);
  webkit_memory_pressure_settings_set_conservative_threshold(m, PAGE_MEMORY_CONSERVATIVE);
  webkit_memory_pressure_settings_set_strict_threshold(m, PAGE_MEMORY_STRICT);
  webkit_memory_pressure_settings_set_kill_threshold(m, 0);
  webkit_memory_pressure_settings_set_poll_interval(m, PAGE_MEMORY_POLL_S);
  return m;
}

WebKitWebContext* make_web_context(State& s) {
  // Local storage persists in a data folder of our own; without a resolvable data folder the web
  // view keeps its data wherever WebKit's defaults put it.
  WebKitWebsiteDataManager* data = nullptr;
  if (auto base = platform::local_data_dir()) {
    std::string dir = (*base / s.ctx->config.identifier / "webview").string();
    std::string cache =
        (std::filesystem::path(g_get_user_cache_dir()) / s.ctx->config.identifier / "webview").string();
    data = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  WebKitMemoryPressureSettings* pressure = memory_pressure_settings();
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(
      WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  if (data) g_object_unref(data);
  // One page and no navigation, but a memory cache all the same: without one, every script the
  // page preloads is served a second time when it is imported.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
  add_test_hooks(s, context);
  return context;
}

void set_icon(GtkWindow* window, std::span<const std::uint8_t> png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
  }
  g_object_unref(loader);
}

void paint_background(GtkWindow* window, const web::WindowConfig& w) {
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", w.background_color.r,
                w.background_color.g, w.background_color.b, w.background_color.a / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                 GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The top-level window as the configuration describes it, not yet shown.
GtkWindow* make_toplevel(const web::WindowConfig& w, std::span<const std::uint8_t> icon_png) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, static_cast<gint>(w.width), static_cast<gint>(w.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (w.min_width && w.min_height) {
    geometry.min_width = static_cast<gint>(*w.min_width);
    geometry.min_height = static_cast<gint>(*w.min_height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (w.max_width && w.max_height) {
    geometry.max_width = static_cast<gint>(*w.max_width);
    geometry.max_height = static_cast<gint>(*w.max_height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  if (w.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window, w.decorations);
  gtk_window_set_resizable(window, w.resizable);
  gtk_window_set_deletable(window, w.closable);
  set_icon(window, icon_png);
  paint_background(window, w);
  return window;
}

// The view with its context (the page scheme, the test builds' hooks), the bridge and its settings.
WebKitWebView* make_view(State& s, const web::WindowConfig& w) {
  WebKitWebContext* context = make_web_context(s);
  serve_page_scheme(s, context);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  install_bridge(s, manager);
  add_test_scripts(manager);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, w.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is a still picture most of the time: painting it on the CPU into one surface keeps
  // the web process at about half the memory that compositing layers take, saves the GL set-up
  // before the first frame, and looks the same.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // WebDriver drives only a view made for it.
  const gboolean automated = DRIVEN_BY_AUTOMATION ? TRUE : FALSE;
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", manager, "settings", settings,
                                            "is-controlled-by-automation", automated, nullptr));
  g_object_unref(settings);
  g_object_unref(manager);
  g_object_unref(context);
  GdkRGBA bg{w.background_color.r / 255.0, w.background_color.g / 255.0, w.background_color.b / 255.0,
             w.background_color.a / 255.0};
  webkit_web_view_set_background_color(view, &bg);
  return view;
}

// The window's end ends the event loop.
void quit_with_window(State& s) {
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto& s = *static_cast<State*>(data);
                     s.window = nullptr;
                     s.view = nullptr;
                     gtk_main_quit();
                   }),
                   &s);
}

void load_page(State& s, const web::WindowConfig& w) {
  std::string page = w.page;
  if (!page.starts_with("/")) page.insert(page.begin(), '/');
  webkit_web_view_load_uri(s.view, (std::string(ORIGIN) + page).c_str());
}

void show(State& s, const web::WindowConfig& w) {
  gtk_widget_show(GTK_WIDGET(s.view));
  if (!w.visible) return;
  if (w.focus)
    gtk_window_present(s.window);
  else
    gtk_widget_show(GTK_WIDGET(s.window));
}

}  // namespace

void create_window(State& s) {
  const web::WindowConfig& w = *s.window_config;
  s.window = make_toplevel(w, s.ctx->default_window_icon);
  s.view = make_view(s, w);
  guard_navigation(s);
  answer_script_dialogs(s);
  resize_from_edges(s);
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  watch_covering(s);
  quit_with_window(s);
  load_page(s, w);
  show(s, w);
}

// ---- window operations -------------------------------------------------------------------------

void window_show(State& s) {
  if (!s.window) return;
  gtk_widget_show(GTK_WIDGET(s.window));
  gtk_window_deiconify(s.window);
  guint32 now = GDK_CURRENT_TIME;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(s.window));
  // A real timestamp, so that window managers with focus-stealing prevention honour the request.
  if (gw && GDK_IS_X11_WINDOW(gw)) now = gdk_x11_get_server_time(gw);
  gtk_window_present_with_time(s.window, now);
}

void window_hide(State& s) {
  if (s.window) gtk_widget_hide(GTK_WIDGET(s.window));
}

void window_close(State& s) {
  if (s.window) gtk_widget_destroy(GTK_WIDGET(s.window));
}

}  // namespace shell
