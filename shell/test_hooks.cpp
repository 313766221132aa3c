// The test builds' hooks: the automation build (SHELL_AUTOMATION) that WebDriver drives, and the
// builds that talk to test servers on 127.0.0.1 (SHELL_LOOPBACK_CERT). The shipped launcher is
// built with neither, and every hook here does nothing in it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/state.h"

namespace shell {

namespace {

#ifdef SHELL_AUTOMATION
// WebDriver's session drives the window "main" itself, so the session gets the main view instead
// of a new one.
constexpr const char* AUTOMATION_NAME = "tarvessin-launcher";

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<State*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto& s = *static_cast<State*>(data);
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(s.ctx->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, AUTOMATION_NAME);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

#ifdef SHELL_LOOPBACK_CERT
// The web view's TLS (GnuTLS) reads only the system's roots, not SSL_CERT_FILE, so a build that
// talks to test servers on 127.0.0.1 is told their certificate: the PEM file named by
// QX_TEST_WEBVIEW_CERT, accepted for that one host.
void trust_loopback_certificate(WebKitWebContext* context) {
  const char* path = g_getenv("QX_TEST_WEBVIEW_CERT");
  if (!path || !*path) return;
  GError* err = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(path, &err);
  if (!cert) {
    std::fprintf(stderr, "[лаунчер] QX_TEST_WEBVIEW_CERT: %s\n", err->message);
    g_error_free(err);
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, cert, "127.0.0.1");
  g_object_unref(cert);
}
#endif

}  // namespace

void add_test_hooks([[maybe_unused]] State& s, [[maybe_unused]] WebKitWebContext* context) {
#ifdef SHELL_AUTOMATION
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &s);
#endif
#ifdef SHELL_LOOPBACK_CERT
  trust_loopback_certificate(context);
#endif
}

// The start-up benchmark's hour-long memory watch runs the page's ten-minute timers faster: with
// QX_TEST_PERIOD_MS set to a whole number of milliseconds, the page takes that as their period.
void add_test_scripts([[maybe_unused]] WebKitUserContentManager* manager) {
#ifdef SHELL_AUTOMATION
  const char* text = g_getenv("QX_TEST_PERIOD_MS");
  if (!text || !*text) return;
  char* end = nullptr;
  long ms = std::strtol(text, &end, 10);
  if (*end || ms <= 0) return;
  std::string js = "window.__QX_TEST_PERIOD_MS__ = " + std::to_string(ms) + ";";
  WebKitUserScript* script =
      webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
#endif
}

// The automation build names every page path it serves, one a line, in the file
// QX_TEST_SERVED_LOG when that is set: the start-up benchmark adds up what the first screen loads.
void note_served([[maybe_unused]] const std::string& path) {
#ifdef SHELL_AUTOMATION
  static FILE* log = [] {
    const char* name = g_getenv("QX_TEST_SERVED_LOG");
    return name && *name ? std::fopen(name, "a") : nullptr;
  }();
  if (!log) return;
  std::fprintf(log, "%s\n", path.c_str());
  std::fflush(log);
#endif
}

}  // namespace shell
