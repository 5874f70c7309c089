// WebDriver's sessions (the page tests): the main window is handed over first, further windows
// are made on request, and the program ends with the session.
#include "commands/hooks.h"
#include "shell/gtk_app.h"

namespace morvix::shell {

// ---- automation (WebDriver) ----

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Morvix");
  webkit_application_info_set_version(info, 0, 3, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_create_web_view), self);
  // The driver's session is over: so is the program.
  g_object_weak_ref(
      G_OBJECT(session), [](gpointer, GObject*) { exit_now(0); }, nullptr);
}

WebKitWebView* GtkApp::on_create_web_view(WebKitAutomationSession*, gpointer self_ptr) {
  auto* self = static_cast<GtkApp*>(self_ptr);
  if (!self->main_handed_to_automation_) {
    self->main_handed_to_automation_ = true;
    if (Window* main = self->find(commands::kMainWindow)) return main->view;
  }
  Window& w = self->make_window("automation-" + std::to_string(++self->automation_windows_), "Morvix");
  gtk_window_set_default_size(GTK_WINDOW(w.window), kMainWidth, kMainHeight);
  gtk_widget_show_all(w.window);
  return w.view;
}

}  // namespace morvix::shell
