/*
 * Each function tests the slot and uses the session inside one locked call, so the slot cannot be
 * emptied between the null test and the flag write; for stop and pause, an empty slot becomes
 * kNoRecording.
 */
#include "commands/recording_state.h"

namespace morvix::commands {

Status stop_record_body(AppState& state) {
  bool found = state.recording.with([](std::shared_ptr<RecordingSession>& s) {
    if (!s) return false;
    s->stop.store(true);
    return true;
  });
  if (!found) return fail(kNoRecording);
  return {};
}

Status set_record_paused(AppState& state, bool paused) {
  bool found = state.recording.with([paused](std::shared_ptr<RecordingSession>& s) {
    if (!s) return false;
    s->pause.store(paused);
    return true;
  });
  if (!found) return fail(kNoRecording);
  return {};
}

bool recording_running(AppState& state) {
  return state.recording.with([](std::shared_ptr<RecordingSession>& s) { return s != nullptr; });
}

}  // namespace morvix::commands
