// The logic of the three hooks the desktop shell calls: set-up, the global hot key and window
// events. They work against the application handle only, so they run the same in the shell, in
// morvix-invoke and in tests.
#pragma once

#include <functional>
#include <string_view>

#include "commands/app.h"
#include "morvix/error.h"

namespace morvix::commands {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kPickerWindow = "picker";
inline constexpr const char* kOpenRecordSetup = "open-record-setup";

// The body of the recovery thread that set-up starts (recover_interrupted in the
// programs); an empty one starts nothing.
using RecoveryBody = std::function<void(AppHandle app)>;

// Excludes window `main` from screen capture unless MORVIX_NO_EXCLUDE or
// MORVIX_NO_CAPTURE_EXCLUSION is present (any value, the empty one too), then starts `recovery`
// on a thread, detached. Fails only when that thread cannot be started (start-up then ends).
Status on_setup(const AppHandle& app, const RecoveryBody& recovery);

enum class KeyState { Pressed, Released };
// A press stops the running recording, or, when none runs, brings window `main` forward and sends
// `open-record-setup`. A release does nothing.
void on_hotkey(const AppHandle& app, KeyState state);

enum class WindowEventKind { Destroyed, Other };
// The picker's destruction shows and focuses a hidden main window; everything else is ignored.
void on_window_event(App& app, std::string_view window_label, WindowEventKind kind);

}  // namespace morvix::commands
