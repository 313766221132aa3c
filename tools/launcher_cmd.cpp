// Headless command driver for tests and benchmarks: runs commands through the launcher's real
// dispatcher and managed state, and prints what the page would see, one compact JSON value a line.
//
//   launcher-cmd COMMAND [JSON-ARGS] [-- COMMAND [JSON-ARGS]]...
//
// Each command's answer is awaited before the next starts; a separator "--&" instead of "--" starts
// the next command without waiting. "@sleep SECONDS" pauses; "@wait-line" pauses until a line (or
// the end) arrives on standard input, so a test can go on at an event it sees from outside. A
// JSON-ARGS value {"$channel": true}
// stands for a channel. The exit status is that of the last command (0 or 1).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/app.h"
#include "core/dispatcher.h"
#include "core/state.h"

namespace {

std::mutex out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string record(std::string_view key, std::string_view value_json, std::string_view key2 = {},
                   std::string_view value2_json = {}) {
  std::string s = "{" + json::quote(key) + ":" + std::string(value_json);
  if (!key2.empty()) s += "," + json::quote(key2) + ":" + std::string(value2_json);
  return s + "}";
}

class PrintingChannel : public core::ChannelSink {
 public:
  explicit PrintingChannel(std::string key) : key_(std::move(key)) {}
  void send(std::string message_json) override {
    print_line(record("channel", json::quote(key_), "message", message_json));
  }

 private:
  std::string key_;
};

class DriverApp : public core::AppHandle {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    print_line(record("event", json::quote(event), "payload", payload_json));
  }
  void hide_main_window() override { print_line(record("window", "\"hide\"")); }
  void show_main_window() override { print_line(record("window", "\"show\"")); }
  base::Result<void> open_uri(const std::string& uri) override {
    print_line(record("open", json::quote(uri)));
    return {};
  }
  std::optional<core::Channel> channel_from_arg(const json::Value& v) override {
    const json::Value* key = v.is_object() ? v.find("$channel") : nullptr;
    if (!key || key->kind != json::Kind::String) return std::nullopt;
    return std::make_shared<PrintingChannel>(key->text);
  }
};

// {"$channel": true} under key K becomes {"$channel": "K"}, so the channel knows its name.
void mark_channels(json::Value& args) {
  if (!args.is_object()) return;
  for (auto& [k, v] : args.members) {
    const json::Value* flag = v.is_object() ? v.find("$channel") : nullptr;
    if (flag && flag->kind == json::Kind::Bool && flag->boolean) {
      json::Value marker;
      marker.kind = json::Kind::Object;
      marker.members.emplace_back("$channel", json::Value::string_value(k));
      v = std::move(marker);
    }
  }
}

struct Step {
  std::string command;
  std::string args = "{}";
  bool wait = true;  // wait for this command's answer before the next step
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Step> steps;
  Step cur;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--" || a == "--&") {
      cur.wait = a == "--";
      steps.push_back(cur);
      cur = Step{};
    } else if (cur.command.empty()) {
      cur.command = a;
    } else {
      cur.args = a;
    }
  }
  if (!cur.command.empty()) steps.push_back(cur);
  if (steps.empty()) {
    std::cerr << "usage: launcher-cmd COMMAND [JSON-ARGS] [-- COMMAND [JSON-ARGS]]...\n";
    return 2;
  }

  auto shared = core::build_shared();
  if (!shared) {
    std::cerr << "launcher-cmd: " << shared.error().text() << "\n";
    return 101;
  }
  core::Pending pending;
  DriverApp app;
  core::TaskRunner tasks;
  core::Dispatcher dispatcher(core::CommandContext{*shared, pending, app, tasks});
  core::install_commands(dispatcher);

  int status = 0;
  for (const Step& step : steps) {
    if (step.command == "@sleep") {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(step.args)));
      continue;
    }
    if (step.command == "@wait-line") {
      std::string line;
      std::getline(std::cin, line);
      continue;
    }
    auto args = json::parse(step.args, {.positions = false});
    if (!args) {
      std::cerr << "launcher-cmd: bad JSON-ARGS for " << step.command << ": " << args.error().text() << "\n";
      return 2;
    }
    mark_channels(*args);
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto answered = std::make_shared<bool>(false);
    auto ok = std::make_shared<bool>(false);
    core::Call call{step.command, std::move(*args), [done, answered, ok](core::Answer a) {
                      if (a) {
                        print_line(record("ok", *a));
                      } else {
                        print_line(record("error", json::quote(a.error())));
                      }
                      std::lock_guard lock(done->first);
                      *ok = a.has_value();
                      *answered = true;
                      done->second.notify_all();
                    }};
    if (!dispatcher.invoke_handler(std::move(call))) {
      print_line(record("error", json::quote("Command " + step.command + " not found")));
      std::lock_guard lock(done->first);
      *answered = true;
      *ok = false;
    }
    if (step.wait || &step == &steps.back()) {
      std::unique_lock lock(done->first);
      done->second.wait(lock, [&] { return *answered; });
    }
    {
      std::lock_guard lock(done->first);
      status = *ok ? 0 : 1;
    }
  }
  // Everything the commands started (tasks, game watchers) ends before we do.
  tasks.wait_idle();
  return status;
}
