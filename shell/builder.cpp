// The application: the single-instance guard, the display, the window "main" and the event loop.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "shell/state.h"

namespace shell {

namespace {

std::string current_dir() {
  char* d = g_get_current_dir();
  std::string s = d;
  g_free(d);
  return s;
}

// The restart the page asked for: the program at the path it was started from, which after an
// update is the new one, with the same arguments.
[[noreturn]] void restart(const std::filesystem::path& exe) {
  base::Error e = platform::replace_process(exe, platform::own_command_line());
  std::fprintf(stderr, "[лаунчер] перезапуск не удался: %s\n", std::strerror(e.os_errno.value_or(0)));
  std::_Exit(1);
}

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
  s.exe_path = platform::own_executable();
  for (const auto& w : ctx.config.windows)
    if (w.label == "main") s.window_config = &w;
  if (!s.window_config) return base::fail("the configuration has no window \"main\"");

  g_set_prgname(ctx.config.identifier.c_str());
  g_set_application_name(s.window_config->title.c_str());
  // The guard comes before the display: a second start hands over to the running instance even
  // where it could not open a display of its own.
  if (s.on_second) {
    auto guard = SingleInstance::acquire(ctx.config.identifier, platform::own_command_line(), current_dir());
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
    restart(state_->exe_path);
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
