/* The start-up benchmark's yardstick: the least a WebKitGTK 4.1 program does to show a page. One
   window of the launcher's size, one web view with the launcher's painting choice, one line of text.
   Prints "navigation <ms>" and "painted <ms>" (the page's clock, milliseconds since the epoch) once
   the text has been painted, then stays open until it is ended.

   With --steps the page also changes one colour under its text across the whole window on the
   launcher's slideshow cadence (every 12 s, 12 steps in 2 s): the least a full-window change costs
   the web view, painted on the CPU, whatever the page draws in it. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char PAGE[] =
    "<!doctype html><html><head><meta charset=utf-8><title>trivial</title></head>"
    "<body style='background:#0c0a09;color:#fff;font:16px sans-serif'><p id=t>Version 1.0.0 - ready</p>"
    "<script>requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.painted.postMessage("
    "[performance.timeOrigin, performance.timeOrigin + performance.now()].join(' '))));</script>";

static const char STEPS[] =
    "<div id=s style='position:fixed;inset:0;z-index:-1'></div><script>"
    "const s = document.getElementById('s');"
    "let turn = 0;"
    "setInterval(() => {"
    "  turn++;"
    "  for (let i = 1; i <= 12; i++)"
    "    setTimeout(() => {"
    "      const t = turn % 2 ? i / 12 : 1 - i / 12;"
    "      s.style.background = `rgb(${12 + 40 * t}, ${10 + 30 * t}, ${9 + 20 * t})`;"
    "    }, (i * 2000) / 12);"
    "}, 12000);"
    "</script>";

static void on_painted(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)data;
  /* The 4.1 API hands the message over wrapped in a result. */
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  G_GNUC_END_IGNORE_DEPRECATIONS
  char* space = strchr(text, ' ');
  if (space) {
    *space = '\0';
    printf("navigation %s\npainted %s\n", text, space + 1);
    fflush(stdout);
  }
  g_free(text);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 680);
  gtk_window_set_title(GTK_WINDOW(window), "trivial");
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-received::painted", G_CALLBACK(on_painted), NULL);
  webkit_user_content_manager_register_script_message_handler(manager, "painted");
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, "settings", settings, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gboolean steps = argc > 1 && strcmp(argv[1], "--steps") == 0;
  char* page = g_strconcat(PAGE, steps ? STEPS : "", "</body></html>", NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "http://trivial.invalid/");
  g_free(page);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
