// The stop, pause and resume requests on the running recording: a look at the `recording` slot
// and a flag write, under that slot's lock only.
#pragma once

#include "commands/app_state.h"
#include "morvix/error.h"

namespace morvix::commands {

inline constexpr const char* kNoRecording = "当前没有录制";

// Sets the running session's stop flag; does not wait for the take to end.
Status stop_record_body(AppState& state);
// Sets (true) or clears (false) the running session's pause flag.
Status set_record_paused(AppState& state, bool paused);
// True when a recording session is in its slot.
bool recording_running(AppState& state);

}  // namespace morvix::commands
