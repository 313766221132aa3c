#pragma once
// The single entry for every command the page sends through the shell's command bridge.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/app.h"
#include "core/state.h"
#include "core/tasks.h"

namespace core {

// A command's answer: JSON text on success, the error text otherwise.
using Answer = std::expected<std::string, std::string>;
inline Answer answer_null() {
  return std::string("null");
}
inline std::unexpected<std::string> answer_error(std::string text) {
  return std::unexpected(std::move(text));
}

struct Call {
  std::string name;
  // The argument payload; nullopt when the page sent raw bytes instead of JSON.
  std::optional<json::Value> payload;
  // Answers the page's call. The dispatcher calls it exactly once for every command it accepts.
  std::function<void(Answer)> reply;
};

// What a command body reaches: the managed state and the application handle.
struct CommandContext {
  Shared& shared;
  Pending& pending;
  AppHandle& app;
  // Background work that outlives a command (a task, a game's exit watcher) is started here, so
  // the headless driver can wait for all of it.
  TaskRunner& tasks;
};

enum class Runs { Main, Task };

// A body takes its arguments from the call (with the helpers below) and gives its answer.
// Main bodies run on the calling (main) thread before invoke_handler returns; Task bodies run on a
// worker thread of `TaskRunner`.
using Body = std::function<Answer(CommandContext&, const Call&)>;

class Dispatcher {
 public:
  explicit Dispatcher(CommandContext ctx) : ctx_(ctx) {}
  // Registers the body of one of the launcher's commands. Names outside the launcher's command
  // table are never matched, whatever is registered.
  void add(std::string_view name, Runs runs, Body body);
  // True when `call.name` is a command (the call is then answered by this dispatcher), false
  // otherwise (the caller answers with "Command {} not found").
  bool invoke_handler(Call call);
  CommandContext& context() { return ctx_; }

 private:
  struct Entry {
    Runs runs;
    Body body;
  };
  CommandContext ctx_;
  std::vector<std::pair<std::string, Entry>> entries_;
};

// Registers every command whose body the launcher has.
void install_commands(Dispatcher& d);

// ---- argument extraction, with the bridge's "invalid args" texts ---------------------------------

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// The argument's value, or the missing-key / bytes-payload text.
std::expected<const json::Value*, std::string> arg(const Call& call, std::string_view key);
std::expected<std::string, std::string> arg_string(const Call& call, std::string_view key);
std::expected<bool, std::string> arg_bool(const Call& call, std::string_view key);
// Reads a record argument with `read`; a reader error becomes the "invalid args" text.
template <class T, class F>
std::expected<T, std::string> arg_record(const Call& call, std::string_view key, F&& read) {
  auto v = arg(call, key);
  if (!v) return std::unexpected(v.error());
  base::Result<T> r = read(**v);
  if (!r) return std::unexpected(invalid_args(key, call.name, r.error().text()));
  return std::move(*r);
}

}  // namespace core
