#pragma once
// The shell's state, shared by its pieces. Main thread only, except where a member says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "shell/single_instance.h"

namespace shell {

inline constexpr const char* SCHEME = "tarvessin";
inline constexpr const char* ORIGIN = "tarvessin://localhost";
inline constexpr const char* MESSAGE_HANDLER = "tarvessinIpc";

class ShellHandle final : public core::AppHandle {
 public:
  explicit ShellHandle(State& s) : s_(s) {}
  void emit(std::string_view event, std::string payload_json) override;
  void hide_main_window() override;
  void show_main_window() override;
  base::Result<void> open_uri(const std::string& uri) override;
  std::optional<core::Channel> channel_from_arg(const json::Value& v) override;

 private:
  State& s_;
};

struct Listener {
  std::uint64_t id;
  std::string event;
  std::uint64_t handler;  // the page's callback id
};

struct PointerPress {
  guint button = 1;
  gint x_root = 0, y_root = 0;
  guint32 time = GDK_CURRENT_TIME;
};

struct State {
  State() : handle(*this) {}
  ShellHandle handle;
  const web::AppContext* ctx = nullptr;
  const web::WindowConfig* window_config = nullptr;
  InvokeHandler invoke;
  SecondInstanceHandler on_second;
  std::function<void(const std::string& uri)> on_refused_navigation;
  std::unique_ptr<SingleInstance> guard;

  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Bumped at every page load: listeners and channels belong to one page and die with it. Read
  // by channel senders on other threads.
  std::atomic<std::uint64_t> page_generation{0};
  std::vector<Listener> listeners;
  std::uint64_t next_listener = 1;
  PointerPress last_press;
  bool restart_requested = false;
  bool resize_cursor_set = false;
  // Other windows cover the window "main" entirely (the page hears it as COVERED_EVENT).
  bool covered = false;
  // The executable's path as it was at start-up: a restart runs what is at that path then, which
  // is the new program after an update replaced the file.
  std::filesystem::path exe_path;
};

// True when the web view shows the launcher's own page (its main frame is on the own origin).
bool is_own_page(const State& s);
// Calls the page's callback `id` with a JSON value. Main thread; does nothing without a view.
void deliver_to_page(State& s, std::uint64_t callback, const std::string& json);
// Hands one event to one of the page's listeners. Main thread.
void deliver_event(State& s, const Listener& listener, const std::string& payload_json);

// The bridge: injects the page-side object and answers the page's calls.
void install_bridge(State& s, WebKitUserContentManager* manager);
// A shell operation ("plugin:…|…") the page called; answers through `reply` exactly once.
void run_operation(State& s, const std::string& name, const json::Value& args, Reply reply);
// Follows whether other windows cover the window "main" entirely and tells the page's listeners
// of COVERED_EVENT; a new listener hears the state at once. Main thread.
inline constexpr const char* COVERED_EVENT = "window://covered";
void watch_covering(State& s);
void tell_covering(State& s, const Listener& listener);
// The page-side object, injected at document start.
extern const char* const BRIDGE_SCRIPT;

// The window "main" with its view and page, as the configuration describes it. Main thread.
void create_window(State& s);

// The pieces of the view, each set up once on the new view (main thread):
// the page scheme answers the context's requests for the own origin from the embedded files;
void serve_page_scheme(State& s, WebKitWebContext* context);
// the view shows the launcher's own page and nothing else, and a new page load ends the old
// page's listeners;
void guard_navigation(State& s);
// the page's alert and confirm become native message boxes over the window;
void answer_script_dialogs(State& s);
// a press near an edge of the undecorated window resizes it instead of reaching the page.
void resize_from_edges(State& s);

// The test builds' hooks. The shipped launcher has none: there they do nothing.
inline constexpr bool DRIVEN_BY_AUTOMATION =
#ifdef SHELL_AUTOMATION
    true;
#else
    false;
#endif
// The automation build lets WebDriver drive the view; the loopback builds trust the test servers'
// certificate.
void add_test_hooks(State& s, WebKitWebContext* context);
void add_test_scripts(WebKitUserContentManager* manager);
// Every page path served, for the start-up benchmark.
void note_served(const std::string& path);

// Window operations on "main". Main thread.
void window_show(State& s);
void window_hide(State& s);
void window_close(State& s);

}  // namespace shell
