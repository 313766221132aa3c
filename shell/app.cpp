// The application: display, single-instance guard, the window "main" and its web view.
#include <fcntl.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/folders.h"
#include "shell/main_thread.h"
#include "shell/serve.h"
#include "shell/state.h"

// Last: Xlib's macros (Bool, Status, …) would break the headers above.
#include <gdk/gdkx.h>

namespace shell {

namespace {

// How close to the window's edge a press resizes instead of reaching the page (the window has no
// system frame to grab).
constexpr int RESIZE_BORDER = 5;

std::vector<std::string> own_command_line() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(f, arg, '\0')) args.push_back(arg);
  return args;
}

std::string current_dir() {
  char* d = g_get_current_dir();
  std::string s = d;
  g_free(d);
  return s;
}

// ---- page serving ------------------------------------------------------------------------------

#ifdef SHELL_AUTOMATION
// The test build names every page path it serves, one a line, in the file QX_TEST_SERVED_LOG when
// that is set: the start-up benchmark adds up what the first screen loads.
void note_served(const std::string& path) {
  static FILE* log = [] {
    const char* name = g_getenv("QX_TEST_SERVED_LOG");
    return name && *name ? std::fopen(name, "a") : nullptr;
  }();
  if (!log) return;
  std::fprintf(log, "%s\n", path.c_str());
  std::fflush(log);
}
#endif

void finish_with_error(WebKitURISchemeRequest* request, int code, const std::string& text) {
  GError* err = g_error_new_literal(g_quark_from_static_string("tarvessin-page"), code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& s = *static_cast<State*>(data);
  // Only the window "main" loads the page; the host part of the own origin is fixed.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  bool own = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0 &&
             webkit_uri_scheme_request_get_web_view(request) == s.view;
  std::string path;
  if (uri) {
    char* p = g_uri_unescape_string(g_uri_get_path(uri), nullptr);
    path = p ? p : "";
    g_free(p);
    g_uri_unref(uri);
  }
  if (!own) return finish_with_error(request, 404, "not found");
#ifdef SHELL_AUTOMATION
  note_served(path);
#endif
  auto answer = serve_page(*s.ctx->page_files, s.ctx->config.csp, path);
  if (!answer) return finish_with_error(request, 500, answer.error().text());

  auto* body = new std::string(std::move(answer->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
  if (answer->csp) soup_message_headers_append(headers, "Content-Security-Policy", answer->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- navigation --------------------------------------------------------------------------------

bool is_own_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri), origin(ORIGIN);
  return u.starts_with(origin) &&
         (u.size() == origin.size() || u[origin.size()] == '/' || u[origin.size()] == '?');
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto& s = *static_cast<const State*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // The view shows the launcher's page and nothing else: a link, a script or a dropped file
      // that would navigate elsewhere is refused.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_own_uri(uri) || g_strcmp0(uri, "about:blank") == 0) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
        if (s.on_refused_navigation) s.on_refused_navigation(uri ? uri : "");
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    default: return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// The page's alert and confirm become native message boxes over the window; the page waits until
// the box is answered. Other script dialogs keep WebKit's own.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto& s = *static_cast<State*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* box = gtk_message_dialog_new(
      s.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
      "%s", webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), s.window_config->title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     auto* dialog = static_cast<WebKitScriptDialog*>(p);
                     if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                       webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     webkit_script_dialog_close(dialog);
                     webkit_script_dialog_unref(dialog);
                   }),
                   dialog);
  gtk_widget_show(box);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& s = *static_cast<State*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    s.page_generation.fetch_add(1);
    s.listeners.clear();
  }
}

// ---- resizing from the edges of the undecorated window -----------------------------------------

std::optional<GdkWindowEdge> edge_at(State& s, double x, double y) {
  if (gtk_window_is_maximized(s.window) || !gtk_window_get_resizable(s.window)) return std::nullopt;
  int w = gtk_widget_get_allocated_width(GTK_WIDGET(s.view));
  int h = gtk_widget_get_allocated_height(GTK_WIDGET(s.view));
  bool left = x < RESIZE_BORDER, right = x >= w - RESIZE_BORDER;
  bool top = y < RESIZE_BORDER, bottom = y >= h - RESIZE_BORDER;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

const char* cursor_name(GdkWindowEdge e) {
  switch (e) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    default: return "e-resize";
  }
}

gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto& s = *static_cast<State*>(data);
  s.last_press = {e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time};
  if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
  if (auto edge = edge_at(s, e->x, e->y)) {
    gtk_window_begin_resize_drag(s.window, *edge, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                                 static_cast<gint>(e->y_root), e->time);
    return TRUE;
  }
  return FALSE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer data) {
  auto& s = *static_cast<State*>(data);
  GdkWindow* gw = gtk_widget_get_window(widget);
  auto edge = edge_at(s, e->x, e->y);
  if (edge) {
    GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gw), cursor_name(*edge));
    gdk_window_set_cursor(gw, c);
    if (c) g_object_unref(c);
    s.resize_cursor_set = true;
  } else if (s.resize_cursor_set) {
    gdk_window_set_cursor(gw, nullptr);
    s.resize_cursor_set = false;
  }
  return FALSE;
}

// ---- test builds -------------------------------------------------------------------------------

#ifdef SHELL_AUTOMATION
// The end-to-end tests' build: WebDriver's session drives the window "main" itself, so the session
// gets the main view instead of a new one.
constexpr const char* AUTOMATION_NAME = "tarvessin-launcher";

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<State*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto& s = *static_cast<State*>(data);
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(s.ctx->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, AUTOMATION_NAME);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// The start-up benchmark's hour-long memory watch runs the page's ten-minute timers faster: with
// QX_TEST_PERIOD_MS set to a whole number of milliseconds, the page takes that as their period.
void add_test_period(WebKitUserContentManager* manager) {
  const char* text = g_getenv("QX_TEST_PERIOD_MS");
  if (!text || !*text) return;
  char* end = nullptr;
  long ms = std::strtol(text, &end, 10);
  if (*end || ms <= 0) return;
  std::string js = "window.__QX_TEST_PERIOD_MS__ = " + std::to_string(ms) + ";";
  WebKitUserScript* script =
      webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}
#endif

#ifdef SHELL_LOOPBACK_CERT
// The web view's TLS (GnuTLS) reads only the system's roots, not SSL_CERT_FILE, so a build that
// talks to test servers on 127.0.0.1 is told their certificate: the PEM file named by
// QX_TEST_WEBVIEW_CERT, accepted for that one host.
void trust_loopback_certificate(WebKitWebContext* context) {
  const char* path = g_getenv("QX_TEST_WEBVIEW_CERT");
  if (!path || !*path) return;
  GError* err = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(path, &err);
  if (!cert) {
    std::fprintf(stderr, "[лаунчер] QX_TEST_WEBVIEW_CERT: %s\n", err->message);
    g_error_free(err);
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, cert, "127.0.0.1");
  g_object_unref(cert);
}
#endif

// ---- building ----------------------------------------------------------------------------------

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
#ifdef SHELL_AUTOMATION
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &s);
#endif
#ifdef SHELL_LOOPBACK_CERT
  trust_loopback_certificate(context);
#endif
  return context;
}

void set_icon(State& s) {
  auto png = s.ctx->default_window_icon;
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(s.window, icon);
  }
  g_object_unref(loader);
}

void create_window(State& s) {
  const web::WindowConfig& w = *s.window_config;
  s.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(s.window, w.title.c_str());
  gtk_window_set_default_size(s.window, static_cast<gint>(w.width), static_cast<gint>(w.height));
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
  if (hints) gtk_window_set_geometry_hints(s.window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  if (w.center) gtk_window_set_position(s.window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(s.window, w.decorations);
  gtk_window_set_resizable(s.window, w.resizable);
  gtk_window_set_deletable(s.window, w.closable);
  set_icon(s);

  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", w.background_color.r,
                w.background_color.g, w.background_color.b, w.background_color.a / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(s.window)),
                                 GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  WebKitWebContext* context = make_web_context(s);
  webkit_web_context_register_uri_scheme(context, SCHEME, serve_request, &s, nullptr);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  install_bridge(s, manager);
#ifdef SHELL_AUTOMATION
  add_test_period(manager);
#endif
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, w.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is a still picture most of the time: painting it on the CPU into one surface keeps
  // the web process at about half the memory that compositing layers take, saves the GL set-up
  // before the first frame, and looks the same.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // WebDriver drives only a view made for it.
#ifdef SHELL_AUTOMATION
  constexpr gboolean automated = TRUE;
#else
  constexpr gboolean automated = FALSE;
#endif
  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        manager, "settings", settings, "is-controlled-by-automation",
                                        automated, nullptr));
  g_object_unref(settings);
  g_object_unref(manager);
  g_object_unref(context);

  GdkRGBA bg{w.background_color.r / 255.0, w.background_color.g / 255.0, w.background_color.b / 255.0,
             w.background_color.a / 255.0};
  webkit_web_view_set_background_color(s.view, &bg);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  g_signal_connect(s.view, "create", G_CALLBACK(on_create), &s);
  g_signal_connect(s.view, "script-dialog", G_CALLBACK(on_script_dialog), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
  gtk_widget_add_events(GTK_WIDGET(s.view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(s.view, "button-press-event", G_CALLBACK(on_button_press), &s);
  g_signal_connect(s.view, "motion-notify-event", G_CALLBACK(on_motion), &s);

  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  watch_covering(s);
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto& s = *static_cast<State*>(data);
                     s.window = nullptr;
                     s.view = nullptr;
                     gtk_main_quit();
                   }),
                   &s);

  std::string page = w.page;
  if (!page.starts_with("/")) page.insert(page.begin(), '/');
  webkit_web_view_load_uri(s.view, (std::string(ORIGIN) + page).c_str());
  gtk_widget_show(GTK_WIDGET(s.view));
  if (w.visible) {
    if (w.focus)
      gtk_window_present(s.window);
    else
      gtk_widget_show(GTK_WIDGET(s.window));
  }
}

std::string own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : p.string();
}

[[noreturn]] void replace_process(const std::string& exe) {
  std::vector<std::string> args = own_command_line();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new image must not inherit the old one's descriptors (WebKit's connections, the guard).
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  execv(exe.c_str(), argv.data());
  std::fprintf(stderr, "[лаунчер] перезапуск не удался: %s\n", std::strerror(errno));
  std::_Exit(1);
}

}  // namespace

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

// ---- Builder -----------------------------------------------------------------------------------

namespace {
// With either variable set WebKit serves the page as an inspectable target on a TCP port, where
// any local user could drive it and run the launcher's commands. Only the test build, which
// WebDriver drives through exactly that, keeps them. This runs before any thread of ours starts,
// so changing the environment here races with nothing.
void drop_inspector_variables() {
#ifndef SHELL_AUTOMATION
  for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}) g_unsetenv(name);
#endif
}

// The page's scripts run their start once and then little more than a frame of the backdrop's fade
// now and then: compiled machine code pays for itself nowhere here, while its code, its compilers'
// data and the pages of the engine they touch held about 18 MiB of the web process. The web
// processes take the script engine's settings from the environment they inherit; one set by the
// user stays as it is.
void run_scripts_without_jit() {
  g_setenv("JSC_useJIT", "false", FALSE);
}
}  // namespace

Builder::Builder() : state_(std::make_unique<State>()) {
  drop_inspector_variables();
  run_scripts_without_jit();
}
Builder::~Builder() = default;

core::AppHandle& Builder::handle() {
  return state_->handle;
}

Builder& Builder::single_instance(SecondInstanceHandler on_second) {
  state_->on_second = std::move(on_second);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  state_->invoke = std::move(handler);
  return *this;
}

Builder& Builder::on_refused_navigation(std::function<void(const std::string& uri)> seen) {
  state_->on_refused_navigation = std::move(seen);
  return *this;
}

base::Result<void> Builder::build(const web::AppContext& ctx) {
  State& s = *state_;
  s.ctx = &ctx;
  s.exe_path = own_executable();
  for (const auto& w : ctx.config.windows)
    if (w.label == "main") s.window_config = &w;
  if (!s.window_config) return base::fail("the configuration has no window \"main\"");

  g_set_prgname(ctx.config.identifier.c_str());
  g_set_application_name(s.window_config->title.c_str());
  // The guard comes before the display: a second start hands over to the running instance even
  // where it could not open a display of its own.
  if (s.on_second) {
    auto guard = SingleInstance::acquire(ctx.config.identifier, own_command_line(), current_dir());
    if (!guard) return base::fail(guard.error().wrap("single instance"));
    if (!*guard) std::exit(0);  // the running instance has the start now
    s.guard = std::move(*guard);
    s.guard->listen([&s](std::vector<std::string> argv, std::string cwd) {
      s.on_second(s.handle, std::move(argv), std::move(cwd));
    });
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = g_getenv("DISPLAY");
    return base::fail(name && *name ? "cannot open display: " + std::string(name)
                                    : std::string("cannot open display"));
  }

  create_window(s);
  return {};
}

int Builder::run() {
  gtk_main();
  if (state_->restart_requested) {
    if (state_->guard) state_->guard->release();
    replace_process(state_->exe_path);
  }
  return 0;
}

void Builder::close_main_window() {
  window_close(*state_);
}

void Builder::release_single_instance() {
  if (state_->guard) state_->guard->release();
}

}  // namespace shell
