#pragma once
// An application handle for tests: records events, window operations and opened paths.
#include <mutex>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/dispatcher.h"

namespace testing_support {

class FakeApp : public core::AppHandle {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard l(m);
    events.push_back(std::string(event) + " " + payload);
  }
  void hide_main_window() override {
    std::lock_guard l(m);
    window.push_back("hide");
  }
  void show_main_window() override {
    std::lock_guard l(m);
    window.push_back("show");
  }
  base::Result<void> open_uri(const std::string& uri) override {
    std::lock_guard l(m);
    opened.push_back(uri);
    if (!open_error.empty()) return base::fail(open_error);
    return {};
  }
  std::optional<core::Channel> channel_from_arg(const json::Value&) override { return std::nullopt; }

  std::mutex m;
  std::vector<std::string> events, window, opened;
  std::string open_error;
};

// A dispatcher over fresh state with every command installed; `call` runs one command and waits
// for its answer.
struct DispatchFixture {
  core::Shared shared;
  core::Pending pending;
  FakeApp app;
  core::TaskRunner tasks;
  core::Dispatcher dispatcher{core::CommandContext{shared, pending, app, tasks}};

  DispatchFixture() { core::install_commands(dispatcher); }
  ~DispatchFixture() { tasks.wait_idle(); }

  // The answer as "ok:<json>" or "error:<text>", or "not found" when the name is not a command.
  std::string call(const std::string& name, const std::string& args = "{}");
  std::string call_payload(const std::string& name, std::optional<json::Value> payload);
};

}  // namespace testing_support
