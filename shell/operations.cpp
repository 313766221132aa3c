// The shell operations the page may call ("plugin:<plugin>|<operation>"). Only those that the
// capability grants and that the page sends exist here; every other name is refused.
#include <algorithm>

#include "base/utf8.h"
#include "platform/opener.h"
#include "shell/main_thread.h"
#include "shell/scope.h"
#include "shell/state.h"

namespace shell {

namespace {

using Answer = std::expected<std::string, std::string>;

// The unexpected value converts into any expected type whose error is a string, so it serves every
// answer type in this file.
std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

// Example: ("listen", "event", "expected a string") gives "invalid args `event` for command
// `listen`: expected a string".
std::string invalid_args(std::string_view op, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(op) + "`: " + std::string(why);
}

// A text member; `required` false lets it be absent or null.
std::expected<std::optional<std::string>, std::string> text_arg(const json::Value& args, std::string_view op,
                                                                std::string_view key, bool required) {
  // Arguments that are not an object count as having no members at all.
  const json::Value* v = args.is_object() ? args.find(key) : nullptr;
  if (!v || v->is_null()) {
    if (required) return refuse(invalid_args(op, key, "missing required key " + std::string(key)));
    return std::optional<std::string>();
  }
  // Numbers and booleans are refused rather than converted.
  if (v->kind != json::Kind::String) return refuse(invalid_args(op, key, "expected a string"));
  return std::optional<std::string>(v->text);
}

// An absent label names this window. A label that is present must be a string equal to the
// configured label.
bool window_label_ok(const State& s, const json::Value& args) {
  const json::Value* label = args.is_object() ? args.find("label") : nullptr;
  return !label || (label->kind == json::Kind::String && label->text == s.window_config->label);
}

// Asks the pointer whether the button of the last press is still down. Example: button 1 tests
// GDK_BUTTON1_MASK, while button 3 shifts it by two, giving GDK_BUTTON3_MASK.
bool button_held(State& s) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(s.window));
  // A window that has not yet been realised has no GdkWindow, so no button counts as held.
  if (!gw) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  GdkModifierType mask{};
  gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
  return (mask & (GDK_BUTTON1_MASK << (s.last_press.button - 1))) != 0;
}

void listen(State& s, const json::Value& args, const Reply& reply) {
  auto event = text_arg(args, "listen", "event", true);
  if (!event) return reply(std::unexpected(event.error()));
  const json::Value* handler = args.is_object() ? args.find("handler") : nullptr;
  // A missing handler gets the same refusal as one that is not an unsigned integer.
  auto id = handler ? json::read_u64(*handler) : base::Result<std::uint64_t>(std::unexpected(base::Error()));
  if (!id) return reply(refuse(invalid_args("listen", "handler", "expected a callback id")));
  // Ids come from a per-State counter. The answer is the id as bare JSON number text.
  std::uint64_t listener = s.next_listener++;
  s.listeners.push_back({listener, **event, *id});
  reply(std::to_string(listener));
  // The covered state is sent right after the answer, so a new listener learns the current state
  // without waiting for a change.
  if (**event == COVERED_EVENT) tell_covering(s, s.listeners.back());
}

// The page holds texts, not bytes: a name that is not UTF-8 has no JSON form that would name the
// same folder again, so the choice is refused in words rather than sent half-readable.
Answer chosen_folder_answer(const char* path) {
  if (!base::is_valid_utf8(path))
    return refuse("the chosen folder's name is not valid UTF-8: " + base::lossy_utf8(path));
  return json::quote(path);
}

// Only choosing a single folder is supported. options.directory must be the boolean true; anything
// else is refused.
void folder_dialog(State& s, const json::Value& args, const Reply& reply) {
  const json::Value* options = args.is_object() ? args.find("options") : nullptr;
  if (!options || !options->is_object())
    return reply(refuse(invalid_args("open", "options", "expected an object")));
  const json::Value* directory = options->find("directory");
  if (!directory || directory->kind != json::Kind::Bool || !directory->boolean)
    return reply(refuse("only folders can be chosen"));
  auto title = text_arg(*options, "open", "title", false);
  auto start = text_arg(*options, "open", "defaultPath", false);
  // Both arguments are read first, but the title's error is answered first.
  if (!title) return reply(std::unexpected(title.error()));
  if (!start) return reply(std::unexpected(start.error()));

  // The dialog is not run here. This call returns at once, and the answer comes from the response
  // handler.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title->value_or("").c_str(), s.window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (*start && !(*start)->empty())
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), (*start)->c_str());
  // The reply is copied to the heap because it must outlive this call. The unique_ptr in the
  // handler frees it when the dialog answers.
  auto* r = new Reply(reply);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     std::unique_ptr<Reply> r(static_cast<Reply*>(p));
                     // Cancel, closing the dialog, or a null filename each answer null.
                     Answer answer = std::string("null");
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         answer = chosen_folder_answer(f);
                         g_free(f);
                       }
                     }
                     // The dialog is destroyed before the answer is sent.
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*r)(answer);
                   }),
                   r);
  gtk_widget_show(dialog);
}

void message_dialog(State& s, const json::Value& args, const Reply& reply) {
  auto message = text_arg(args, "message", "message", true);
  auto title = text_arg(args, "message", "title", false);
  auto kind = text_arg(args, "message", "kind", false);
  auto buttons = text_arg(args, "message", "buttons", false);
  // Arguments are checked in the order message, title, kind, buttons, and only the first error is
  // answered.
  for (auto* a : {&message, &title, &kind, &buttons})
    if (!*a) return reply(std::unexpected(a->error()));

  GtkMessageType type = GTK_MESSAGE_INFO;
  // Any kind other than "warning" or "error" gives an information box, and so does an absent kind.
  if (*kind == "warning") type = GTK_MESSAGE_WARNING;
  if (*kind == "error") type = GTK_MESSAGE_ERROR;
  struct Button {
    const char* label;
    const char* answer;
  };
  std::vector<Button> set;
  std::string b = buttons->value_or("Ok");
  // Each set lists its negative button first. The button's index becomes its response id, which
  // the handler relies on.
  if (b == "YesNo")
    set = {{"_No", "No"}, {"_Yes", "Yes"}};
  else if (b == "OkCancel")
    set = {{"_Cancel", "Cancel"}, {"_OK", "Ok"}};
  else if (b == "Ok")
    set = {{"_OK", "Ok"}};
  else
    return reply(refuse(invalid_args("message", "buttons", "unknown buttons " + b)));

  GtkWidget* dialog = gtk_message_dialog_new(
      s.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", (*message)->c_str());
  if (*title) gtk_window_set_title(GTK_WINDOW(dialog), (*title)->c_str());
  for (size_t i = 0; i < set.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), set[i].label, static_cast<gint>(i));
  struct Pending {
    Reply reply;
    std::vector<Button> set;
  };
  // The lambda has no captures, because + turns it into a plain function pointer. So the reply and
  // the button set travel together through the signal's data.
  auto* p = new Pending{reply, set};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     // Closing the box without a button is the first (negative) answer.
                     size_t i = response >= 0 && static_cast<size_t>(response) < p->set.size()
                                    ? static_cast<size_t>(response)
                                    : 0;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     // Example: OkCancel dismissed with Escape gives a negative response, hence
                     // index 0 and the answer "Cancel".
                     p->reply(json::quote(p->set[i].answer));
                   }),
                   p);
  gtk_widget_show(dialog);
}

void open_url(State& s, const json::Value& args, const Reply& reply) {
  auto url = text_arg(args, "open_url", "url", true);
  if (!url) return reply(std::unexpected(url.error()));
  // Naming the program to open with would let the page start any program; only the default handler.
  const json::Value* with = args.is_object() ? args.find("with") : nullptr;
  // Null counts as absent, the same as text_arg does.
  if (with && !with->is_null()) return reply(refuse("opening with a named program is not allowed"));
  // The URL must parse and also match a pattern of the capability's open_url_allow list in full.
  if (!g_uri_is_valid((*url)->c_str(), G_URI_FLAGS_NONE, nullptr) ||
      !scope_allows(s.ctx->capability.open_url_allow, **url))
    return reply(refuse("Not allowed to open url " + **url));
  // The platform's error text is answered as the refusal.
  if (auto r = platform::open_uri(**url); !r) return reply(std::unexpected(r.error().text()));
  reply(std::string("null"));
}

}  // namespace

void run_operation(State& s, const std::string& name, const json::Value& args, Reply reply) {
  const auto& cap = s.ctx->capability;
  // The permission name must match exactly. The configured window label must also be listed for
  // the capability.
  bool granted = std::find(cap.permissions.begin(), cap.permissions.end(), name) != cap.permissions.end();
  bool window_ok =
      std::find(cap.windows.begin(), cap.windows.end(), s.window_config->label) != cap.windows.end();
  // Both failures give the same text, whichever check failed.
  if (!granted || !window_ok) return reply(refuse(name + " not allowed"));

  if (name == "plugin:event|listen") return listen(s, args, reply);
  if (name == "plugin:dialog|open") return folder_dialog(s, args, reply);
  if (name == "plugin:dialog|message") return message_dialog(s, args, reply);
  if (name == "plugin:opener|open_url") return open_url(s, args, reply);
  // The flag is read by Builder::run after gtk_main returns, which then releases the
  // single-instance guard and replaces the process.
  if (name == "plugin:process|restart") {
    // No answer: the process image is replaced once the event loop has wound down.
    s.restart_requested = true;
    window_close(s);
    return;
  }
  if (name.starts_with("plugin:window|")) {
    if (!window_label_ok(s, args)) return reply(refuse("window not found"));
    if (name == "plugin:window|minimize") {
      gtk_window_iconify(s.window);
    } else if (name == "plugin:window|close") {
      // Answered before the window goes, so the page's promise settles.
      reply(std::string("null"));
      // Posting defers the close until the current handler has returned, after the answer is sent.
      // State outlives the main loop, so capturing it by reference holds.
      post_to_main([&s] { window_close(s); });
      return;
    } else if (name == "plugin:window|start_dragging") {
      // The request comes after the press has travelled through the page; a move begun after the
      // button is already up would leave the window glued to the pointer, and would swallow the
      // second press of a double click.
      if (button_held(s)) {
        // The move reuses the button, root position and time stored by the view's press handler in
        // edge_resize.cpp.
        gtk_window_begin_move_drag(s.window, static_cast<gint>(s.last_press.button), s.last_press.x_root,
                                   s.last_press.y_root, s.last_press.time);
      }
    } else if (name == "plugin:window|internal_toggle_maximize") {
      if (gtk_window_is_maximized(s.window))
        gtk_window_unmaximize(s.window);
      else
        gtk_window_maximize(s.window);
    }
    // minimize, toggle_maximize and start_dragging all answer null, even when no drag was started.
    return reply(std::string("null"));
  }
  // A granted name with no branch above is refused here, in the same words as an ungranted one.
  reply(refuse(name + " not allowed"));
}

}  // namespace shell
