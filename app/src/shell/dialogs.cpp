// The folder dialog: shown on the main thread, waited for on the calling pool thread.
#include "morvix/common/warn.h"
#include "shell/gtk_app.h"

namespace morvix::shell {

// ---- the folder dialog ----

std::optional<std::string> GtkApp::pick_folder(std::string_view title) {
  // The task that shows the dialog needs the main thread, so waiting for the answer there would
  // block for good.
  if (queue_.on_main()) {
    morvix::warn(std::string(morvix::kWarningPrefix) + "文件夹对话框不能在界面线程上等待");
    return std::nullopt;
  }
  // The response handler deletes this once the answer is set. The future is taken before the post,
  // since pending may be gone soon after the task is queued.
  auto* pending = new FolderDialog;
  pending->self = this;
  auto fut = pending->answer.get_future();
  std::string title_text(title);
  queue_.post([pending, title_text] {
    pending->dialog = gtk_file_chooser_native_new(title_text.c_str(), nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog), FALSE);
    g_signal_connect(pending->dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       auto* pd = static_cast<FolderDialog*>(p);
                       std::optional<std::string> out;
                       // A folder given by answer_folder_dialog goes before the chooser's own.
                       // When the chooser has no file name the result stays empty, as after a
                       // cancel.
                       if (response == GTK_RESPONSE_ACCEPT && pd->chosen) {
                         out = std::move(pd->chosen);
                       } else if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           out = std::string(name);
                           g_free(name);
                         }
                       }
                       // The dialog leaves the list and the count before set_value wakes the
                       // waiting thread, so that thread never finds its own dialog still listed.
                       std::erase(pd->self->dialogs_, pd);
                       pd->self->open_dialogs_.fetch_sub(1);
                       pd->answer.set_value(std::move(out));
                       g_object_unref(pd->dialog);
                       delete pd;
                     }),
                     pending);
    pending->self->dialogs_.push_back(pending);
    pending->self->open_dialogs_.fetch_add(1);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
  });
  return fut.get();
}

// Answers the dialog that was shown first and gives false when none is open; a folder without a
// value acts as a cancel.
Result<bool> GtkApp::answer_folder_dialog(const std::optional<std::string>& folder) {
  return queue_.call([&]() -> Result<bool> {
    if (dialogs_.empty()) return false;
    FolderDialog* d = dialogs_.front();
    // The chooser reads its folder back only once it has loaded it; the answer is the one given.
    d->chosen = folder;
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d->dialog));
    // The emit runs the response handler before it returns, and that handler deletes d: nothing
    // may use d after this line.
    g_signal_emit_by_name(d->dialog, "response", folder ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    return true;
  });
}

}  // namespace morvix::shell
