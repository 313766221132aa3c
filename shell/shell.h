#pragma once
// The desktop shell on WebKitGTK: the window "main" with its page, page serving, the command
// bridge, events, channels, the shell operations the page may call, and the single-instance guard.
// This folder is the only place that calls GTK and WebKit.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/app.h"
#include "web/app_context.h"

namespace shell {

// One answer of the bridge: JSON text, or the error text the page's promise rejects with.
using Reply = std::function<void(std::expected<std::string, std::string>)>;

// A launcher command from the page. Returns false when `name` is no command (the shell then
// answers "Command {name} not found"); otherwise `reply` is called exactly once, from any thread.
using InvokeHandler = std::function<bool(std::string name, json::Value args, Reply reply)>;

// Runs on the main thread of the running instance when the program is started again.
using SecondInstanceHandler =
    std::function<void(core::AppHandle& app, std::vector<std::string> argv, std::string cwd)>;

struct State;

class Builder {
 public:
  // Construct before any other thread starts: the shipped shell removes WebKit's inspector
  // variables from the process environment here.
  Builder();
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The application handle. Valid from construction; its window operations do nothing and its
  // events go nowhere until the window exists. Any thread.
  core::AppHandle& handle();

  Builder& single_instance(SecondInstanceHandler on_second);
  Builder& invoke_handler(InvokeHandler handler);
  // Called on the main thread with each address the window "main" was kept from navigating to; a
  // test host uses it to tell a refused navigation from one still on its way.
  Builder& on_refused_navigation(std::function<void(const std::string& uri)> seen);

  // Main thread. Takes the single-instance guard, opens the display and creates the window
  // "main" with its page. A second start hands its command line and working folder to the running
  // instance and ends the process with exit code 0 inside this call, with or without a display. Fails with a
  // text for the start-up line (no display, an unusable runtime folder). `ctx` must outlive the event loop.
  base::Result<void> build(const web::AppContext& ctx);

  // Main thread. Runs the event loop until the window "main" closes; returns the exit code. A
  // restart asked for by the page replaces the process image here and does not return.
  int run();

  // Main thread. Closes the window "main", which ends the event loop.
  void close_main_window();

  // Main thread, once `run` has returned. Gives up the single-instance guard, so that a later start
  // becomes the first instance instead of handing over to one whose window is gone and which no
  // longer answers. Later starts are then not refused while this process finishes its work.
  void release_single_instance();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace shell
