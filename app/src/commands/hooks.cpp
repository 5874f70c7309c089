#include "commands/hooks.h"

#include "commands/export_commands.h"
#include "commands/recording_state.h"
#include "morvix/common/env.h"

namespace morvix::commands {

namespace {
// A cancelled export stops within a frame; only its sound pass, once started, runs to its end.
constexpr auto kCloseExportWait = std::chrono::seconds(20);
}  // namespace

Status on_setup(const AppHandle& app, const RecoveryBody& recovery) {
  if (app->has_window(kMainWindow) && !env_present("MORVIX_NO_EXCLUDE")) {
    auto native = app->native_handle(kMainWindow);
    if (native && !env_present("MORVIX_NO_CAPTURE_EXCLUSION")) {
      (void)app->exclude_from_capture(*native);
    }
  }
  if (recovery) {
    AppHandle copy = app;
    MORVIX_TRY(start_job_thread(copy, [recovery, copy] { recovery(copy); }));
  }
  return {};
}

void on_hotkey(const AppHandle& app, KeyState state) {
  if (state == KeyState::Released) return;
  // The look and the stop request each take the lock by themselves, never nested.
  if (recording_running(app->state())) {
    (void)stop_record_body(app->state());
    return;
  }
  if (!app->has_window(kMainWindow)) return;
  (void)app->unminimise(kMainWindow);
  (void)app->show(kMainWindow);
  (void)app->focus(kMainWindow);
  emit(*app, kOpenRecordSetup, nullptr);
}

void on_window_event(App& app, std::string_view window_label, WindowEventKind kind) {
  if (kind != WindowEventKind::Destroyed) return;
  // The export dies with the window's process: cancelled first, it removes its half-written files.
  if (window_label == kMainWindow) (void)stop_export(app.state(), kCloseExportWait);
  if (window_label != kPickerWindow) return;
  if (!app.has_window(kMainWindow)) return;
  auto visible = app.is_visible(kMainWindow);
  if (!visible || *visible) return;
  (void)app.show(kMainWindow);
  (void)app.focus(kMainWindow);
}

}  // namespace morvix::commands
