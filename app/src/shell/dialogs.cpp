// The folder dialog: shown on the main thread, waited for on the calling pool thread.
#include "morvix/common/warn.h"
#include "shell/gtk_app.h"

namespace morvix::shell {

// ---- the folder dialog ----

std::optional<std::string> GtkApp::pick_folder(std::string_view title) {
  if (queue_.on_main()) {
    morvix::warn(std::string(morvix::kWarningPrefix) + "文件夹对话框不能在界面线程上等待");
    return std::nullopt;
  }
  struct Pending {
    std::promise<std::optional<std::string>> answer;
    GtkFileChooserNative* dialog = nullptr;
    GtkApp* self = nullptr;
  };
  auto* pending = new Pending;
  pending->self = this;
  auto fut = pending->answer.get_future();
  std::string title_text(title);
  queue_.post([pending, title_text] {
    pending->dialog = gtk_file_chooser_native_new(title_text.c_str(), nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog), FALSE);
    g_signal_connect(pending->dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       auto* pd = static_cast<Pending*>(p);
                       std::optional<std::string> out;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           out = std::string(name);
                           g_free(name);
                         }
                       }
                       pd->self->open_dialogs_.fetch_sub(1);
                       pd->answer.set_value(std::move(out));
                       g_object_unref(pd->dialog);
                       delete pd;
                     }),
                     pending);
    pending->self->open_dialogs_.fetch_add(1);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
  });
  return fut.get();
}

}  // namespace morvix::shell
