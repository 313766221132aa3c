// Whether other windows cover the window "main" entirely. The web view tells its page when the
// window is hidden or minimised, not when it is covered; the page hears that from this event, so
// that nothing moves on a page no one can see.
#include "shell/state.h"

namespace shell {

namespace {

std::string covered_json(const State& s) {
  return s.covered ? "true" : "false";
}

gboolean on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer data) {
  auto& s = *static_cast<State*>(data);
  bool covered = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
  if (covered != s.covered) {
    s.covered = covered;
    s.handle.emit(COVERED_EVENT, covered_json(s));
  }
  return FALSE;
}

}  // namespace

void watch_covering(State& s) {
  gtk_widget_add_events(GTK_WIDGET(s.window), GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(s.window, "visibility-notify-event", G_CALLBACK(on_visibility), &s);
}

void tell_covering(State& s, const Listener& listener) {
  deliver_event(s, listener, covered_json(s));
}

}  // namespace shell
