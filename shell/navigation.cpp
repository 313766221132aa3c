// Navigation: the view shows the launcher's own page and nothing else.
#include <string_view>

#include "shell/state.h"

namespace shell {

namespace {

// A null URI is foreign. The character after the origin must be '/' or '?', or the URI must end
// there. An address that only begins with the origin's text, for example followed by '.' or '#',
// is refused.
bool is_own_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri), origin(ORIGIN);
  return u.starts_with(origin) &&
         (u.size() == origin.size() || u[origin.size()] == '/' || u[origin.size()] == '?');
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto& s = *static_cast<const State*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // The view shows the launcher's page and nothing else: a link, a script or a dropped file
      // that would navigate elsewhere is refused.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_own_uri(uri) || g_strcmp0(uri, "about:blank") == 0) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
        // The listener always gets text; a null URI arrives as empty.
        if (s.on_refused_navigation) s.on_refused_navigation(uri ? uri : "");
      }
      return TRUE;
    }
    // New-window requests are refused without a report. The bridge script already sends links
    // meant for new windows to the default browser.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    default: return FALSE;
  }
}

// Returning null creates no web view, so window.open from the page opens nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& s = *static_cast<State*>(data);
  // On commit a new document takes over. Its script has a fresh callback map, so listeners of the
  // old page would point at ids that no longer exist.
  if (event == WEBKIT_LOAD_COMMITTED) {
    s.page_generation.fetch_add(1);
    s.listeners.clear();
  }
}

}  // namespace

void guard_navigation(State& s) {
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  g_signal_connect(s.view, "create", G_CALLBACK(on_create), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
}

}  // namespace shell
