#include "commands/hooks.h"

#include <atomic>

#include "commands/recording_state.h"
#include "morvix/common.h"

namespace morvix::main {

namespace {
std::atomic<RecoveryBody> g_recovery{nullptr};
}  // namespace

void set_recovery_body(RecoveryBody body) { g_recovery.store(body); }
RecoveryBody recovery_body() { return g_recovery.load(); }

Status on_setup(const AppHandle& app) {
  if (app->has_window(kMainWindow) && !env_present("MORVIX_NO_EXCLUDE")) {
    auto native = app->native_handle(kMainWindow);
    if (native && !env_present("MORVIX_NO_CAPTURE_EXCLUSION")) {
      (void)app->exclude_from_capture(*native);
    }
  }
  if (RecoveryBody body = recovery_body()) {
    AppHandle copy = app;
    MORVIX_TRY(commands::start_job_thread(copy, [body, copy] { body(copy); }));
  }
  return {};
}

void on_hotkey(const AppHandle& app, KeyState state) {
  if (state == KeyState::Released) return;
  // The look and the stop request each take the lock by themselves, never nested.
  if (commands::recording_running(app->state())) {
    (void)commands::stop_record_body(app->state());
    return;
  }
  if (!app->has_window(kMainWindow)) return;
  (void)app->unminimise(kMainWindow);
  (void)app->show(kMainWindow);
  (void)app->focus(kMainWindow);
  commands::emit(*app, kOpenRecordSetup, nullptr);
}

void on_window_event(App& app, std::string_view window_label, WindowEventKind kind) {
  if (kind != WindowEventKind::Destroyed || window_label != kPickerWindow) return;
  if (!app.has_window(kMainWindow)) return;
  auto visible = app.is_visible(kMainWindow);
  if (!visible || *visible) return;
  (void)app.show(kMainWindow);
  (void)app.focus(kMainWindow);
}

}  // namespace morvix::main
