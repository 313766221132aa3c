// The command bridge between the page and the core: calls, answers, events and channels.
#include <jsc/jsc.h>

#include <mutex>

#include "platform/opener.h"
#include "shell/main_thread.h"
#include "shell/state.h"

namespace shell {

namespace {

// A string argument that starts with this prefix stands for a channel, and the rest of it is the
// page's callback id: "__QX_CHANNEL__:7" becomes a channel that delivers to callback 7.
constexpr std::string_view CHANNEL_PREFIX = "__QX_CHANNEL__:";

// A success text is spliced in as it is, so it must already be JSON: "42" gives {"ok":42}. An
// error text is quoted as a JSON string.
std::string answer_envelope(const std::expected<std::string, std::string>& a) {
  if (a) return "{\"ok\":" + *a + "}";
  return "{\"error\":" + json::quote(a.error()) + "}";
}

// Answers one call of the page exactly once, from any thread.
Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  // Every copy of the returned callable shares this one struct. It holds its own references, so
  // the reply and the script context outlive the message handler. They are released on whichever
  // thread drops the last copy, which may be after a queued answer has been delivered.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::once_flag once;
    ~Pending() {
      // Unanswered, WebKit settles the page's promise with undefined as the last reference goes.
      if (reply) webkit_script_message_reply_unref(reply);
      if (context) g_object_unref(context);
    }
  };
  auto p = std::make_shared<Pending>();
  p->reply = webkit_script_message_reply_ref(reply);
  p->context = JSC_CONTEXT(g_object_ref(context));
  // The envelope is built on the caller's thread. The WebKit calls run in the task posted to the
  // main thread, and call_once turns every later answer into a no-op.
  return [p](std::expected<std::string, std::string> answer) {
    std::call_once(p->once, [&] {
      post_to_main([p, text = answer_envelope(answer)] {
        JSCValue* v = jsc_value_new_string(p->context, text.c_str());
        webkit_script_message_reply_return_value(p->reply, v);
        g_object_unref(v);
      });
    });
  };
}

std::optional<std::uint64_t> read_id(const json::Value& v) {
  auto n = json::read_u64(v);
  if (!n) return std::nullopt;
  return *n;
}

// Every path returns TRUE after answering, so the page's promise always settles. The own-page
// check comes before parsing, so nothing of a foreign page's message is read.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& s = *static_cast<State*>(data);
  Reply answer = make_reply(reply, jsc_value_get_context(value));
  // The bridge answers only the launcher's own page in the window "main"; anything else gets a
  // refusal and nothing runs.
  if (!is_own_page(s)) {
    answer(std::unexpected(std::string("the command bridge answers only the launcher's own page")));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer(std::unexpected(std::string("invalid message")));
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  // Arguments carry no positions: the page sees a reader message alone, as for any JSON value.
  auto msg = json::parse(raw, {.positions = false});
  g_free(raw);
  const json::Value* cmd = msg ? msg->find("cmd") : nullptr;
  const json::Value* args = msg ? msg->find("args") : nullptr;
  if (!cmd || cmd->kind != json::Kind::String || !args) {
    answer(std::unexpected(std::string("invalid message")));
    return TRUE;
  }
  // Names that start with "plugin:" go to run_operation. Other names go to invoke, which gets a
  // copy of answer; a false result or a missing handler produces the not-found error.
  const std::string name = cmd->text;
  if (name.starts_with("plugin:")) {
    run_operation(s, name, *args, std::move(answer));
  } else if (!s.invoke || !s.invoke(name, *args, answer)) {
    answer(std::unexpected("Command " + name + " not found"));
  }
  return TRUE;
}

// A channel that the page created and passed as an argument. Indexes are taken under the lock
// that also queues the message, so the queue order is the index order whatever thread sends.
class PageChannel final : public core::ChannelSink {
 public:
  // The generation is taken when the channel is made. After a load commits and bumps the
  // generation, any queued message is dropped on the main thread instead of reaching the new page.
  PageChannel(State& s, std::uint64_t callback)
      : s_(s), callback_(callback), generation_(s.page_generation.load()) {}
  // The end marker takes next_ without incrementing it, so its index equals the number of messages
  // sent: after indexes 0, 1 and 2, the end carries index 3.
  ~PageChannel() override {
    std::lock_guard lock(mutex_);
    queue("{\"index\":" + std::to_string(next_) + ",\"end\":true}");
  }
  void send(std::string message_json) override {
    std::lock_guard lock(mutex_);
    queue("{\"index\":" + std::to_string(next_++) + ",\"message\":" + message_json + "}");
  }

 private:
  void queue(std::string data) {
    post_to_main([&s = s_, cb = callback_, gen = generation_, data = std::move(data)] {
      if (s.page_generation.load() == gen) deliver_to_page(s, cb, data);
    });
  }
  State& s_;
  std::uint64_t callback_;
  std::uint64_t generation_;
  std::mutex mutex_;
  std::uint64_t next_ = 0;
};

}  // namespace

// It accepts the bare origin or the origin followed by '/'. ORIGIN + "/index.html" passes, while
// ORIGIN + "?x" does not.
bool is_own_page(const State& s) {
  if (!s.view) return false;
  const char* uri = webkit_web_view_get_uri(s.view);
  if (!uri) return false;
  std::string_view u(uri), origin(ORIGIN);
  return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
}

// The JSON is pasted into the script as a literal, so it must be valid JSON. The && guard makes
// the call a no-op until the bridge script has defined the deliverer, and the evaluation's result
// is ignored.
void deliver_to_page(State& s, std::uint64_t callback, const std::string& json) {
  if (!s.view) return;
  std::string script = "window.__TARVESSIN_DELIVER__&&window.__TARVESSIN_DELIVER__(" +
                       std::to_string(callback) + "," + json + ")";
  webkit_web_view_evaluate_javascript(s.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void deliver_event(State& s, const Listener& listener, const std::string& payload_json) {
  deliver_to_page(s, listener.handler,
                  "{\"event\":" + json::quote(listener.event) + ",\"id\":" + std::to_string(listener.id) +
                      ",\"payload\":" + payload_json + "}");
}

// The script runs at document start in the top frame, so the page's own scripts find the bridge
// already in place. The detailed signal is connected before the handler is registered.
void install_bridge(State& s, WebKitUserContentManager* manager) {
  WebKitUserScript* script =
      webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + MESSAGE_HANDLER).c_str(),
                   G_CALLBACK(on_message), &s);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, MESSAGE_HANDLER, nullptr);
}

// The listener list is read only inside the main-thread task, the same thread where a committed
// load clears it.
void ShellHandle::emit(std::string_view event, std::string payload_json) {
  post_to_main([&s = s_, event = std::string(event), payload = std::move(payload_json)] {
    for (const Listener& l : s.listeners)
      if (l.event == event) deliver_event(s, l, payload);
  });
}

void ShellHandle::hide_main_window() {
  post_to_main([&s = s_] { window_hide(s); });
}

void ShellHandle::show_main_window() {
  post_to_main([&s = s_] { window_show(s); });
}

base::Result<void> ShellHandle::open_uri(const std::string& uri) {
  return platform::open_uri(uri);
}

// The id text is wrapped as a JSON number and read as a u64. A suffix that read_u64 rejects yields
// no channel.
std::optional<core::Channel> ShellHandle::channel_from_arg(const json::Value& v) {
  if (v.kind != json::Kind::String || !v.text.starts_with(CHANNEL_PREFIX)) return std::nullopt;
  json::Value id = json::Value::number_value(v.text.substr(CHANNEL_PREFIX.size()));
  auto cb = read_id(id);
  if (!cb) return std::nullopt;
  return std::make_shared<PageChannel>(s_, *cb);
}

}  // namespace shell
