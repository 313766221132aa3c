/*
 * Routes each page call to a registered body. The name must be in the fixed command table and also
 * match a registered entry. The body then runs inline on the main thread or on a TaskRunner worker
 * with its own copy of the context, and the call is answered once either way. The argument helpers
 * turn a missing key, a bytes payload or a reader error into the bridge's "invalid args" text.
 */
#include "core/dispatcher.h"

#include <array>
#include <format>

namespace core {

namespace {
// The launcher's commands, grouped by name length in the order names are compared.
constexpr std::array<std::string_view, 16> kCommands = {
    "game_play",           "disk_free",                                                      // 9
    "orvalde_get",         "orvalde_set",    "game_status",  "game_update",  "game_cancel",  // 11
    "settings_get",        "settings_set",   "graphics_get", "graphics_set",                 // 12
    "game_open_dir",                                                                         // 13
    "game_uninstall",      "game_open_logs",                                                 // 14
    "self_update_check",                                                                     // 17
    "self_update_install",                                                                   // 19
};

bool is_command(std::string_view name) {
  // The shortest name has 9 characters and the longest 19, so any name outside that range is
  // refused without a scan; "disk" (4) returns false at once.
  if (name.size() < 9 || name.size() > 19) return false;
  for (std::string_view c : kCommands)
    if (c.size() == name.size() && c == name) return true;
  return false;
}
}  // namespace

void Dispatcher::add(std::string_view name, Runs runs, Body body) {
  entries_.emplace_back(std::string(name), Entry{runs, std::move(body)});
}

bool Dispatcher::invoke_handler(Call call) {
  if (!is_command(call.name)) return false;
  const Entry* entry = nullptr;
  // There is no early break, so when a name was added more than once the last registration wins.
  for (const auto& [n, e] : entries_)
    if (n == call.name) entry = &e;
  // A command of the table whose body this build lacks is answered like any unknown name.
  if (!entry) return false;
  if (entry->runs == Runs::Main) {
    Answer a = entry->body(ctx_, call);
    call.reply(std::move(a));
    return true;
  }
  // The call is shared with the task so it can still be answered when no thread can be made.
  auto shared_call = std::make_shared<Call>(std::move(call));
  // The context is copied into the lambda. Its members are references, so the task reaches the
  // same state without pointing back into this dispatcher.
  CommandContext ctx = ctx_;
  auto started = ctx_.tasks.spawn([ctx, body = entry->body, shared_call]() mutable {
    Answer a = body(ctx, *shared_call);
    shared_call->reply(std::move(a));
  });
  // When spawn fails the body never runs, so the shared call is answered here with the spawn
  // error. True is still returned because the call has been answered.
  if (!started) shared_call->reply(answer_error(started.error().text()));
  return true;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return std::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::expected<const json::Value*, std::string> arg(const Call& call, std::string_view key) {
  if (!call.payload) {
    return std::unexpected(invalid_args(
        key, call.name,
        std::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.name,
                    key)));
  }
  // A payload that is not a JSON object is treated like one that lacks the key.
  const json::Value* v = call.payload->is_object() ? call.payload->find(key) : nullptr;
  if (!v)
    return std::unexpected(
        invalid_args(key, call.name, std::format("command {} missing required key {}", call.name, key)));
  return v;
}

std::expected<std::string, std::string> arg_string(const Call& call, std::string_view key) {
  return arg_record<std::string>(call, key, [](const json::Value& v) { return json::read_string(v); });
}

std::expected<bool, std::string> arg_bool(const Call& call, std::string_view key) {
  return arg_record<bool>(call, key, [](const json::Value& v) { return json::read_bool(v); });
}

}  // namespace core
