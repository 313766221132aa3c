// The page's script dialogs.
#include "shell/state.h"

namespace shell {

namespace {

// The page's alert and confirm become native message boxes over the window; the page waits until
// the box is answered. Other script dialogs keep WebKit's own.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto& s = *static_cast<State*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // Prompt and other dialog types fall through to WebKit by returning FALSE.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* box = gtk_message_dialog_new(
      s.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
      "%s", webkit_script_dialog_get_message(dialog));
  // The title is taken from the window's configuration, not from the page.
  gtk_window_set_title(GTK_WINDOW(box), s.window_config->title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // Returning TRUE tells WebKit the dialog is handled. The extra reference keeps it alive until
  // the box answers, where it is closed and released.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     auto* dialog = static_cast<WebKitScriptDialog*>(p);
                     if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                       webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     // Closing the script dialog is what lets the page's waiting alert or confirm
                     // return.
                     webkit_script_dialog_close(dialog);
                     webkit_script_dialog_unref(dialog);
                   }),
                   dialog);
  gtk_widget_show(box);
  return TRUE;
}

}  // namespace

void answer_script_dialogs(State& s) {
  g_signal_connect(s.view, "script-dialog", G_CALLBACK(on_script_dialog), &s);
}

}  // namespace shell
