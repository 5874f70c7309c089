/*
 * Sends numbered probe events, either inside the command call or from a job thread, and answers an
 * open folder dialog. Both commands are registered as sync, so their bodies run on the thread that
 * dispatches them.
 */
#include "commands/automation_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "morvix/json/writer.h"

namespace morvix::commands {

namespace {

constexpr double kMaxProbeEvents = 100000;

void emit_probes(App& app, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    json::JsonWriter w;
    w.begin_object();
    w.key("seq").value(i);
    w.end_object();
    app.emit_event(kAutomationProbeEvent, w.take());
  }
}

Status automation_emit(Context& ctx, double count, std::optional<bool> inline_send) {
  // Clamped before the cast, because converting a negative or too large double to an integer is
  // undefined; NaN would pass through clamp, so it becomes 0. Thus -3 gives 0 and 2.7 gives 2.
  const uint64_t n = static_cast<uint64_t>(std::isnan(count) ? 0 : std::clamp(count, 0.0, kMaxProbeEvents));
  if (inline_send.value_or(false)) {
    emit_probes(*ctx.app, n);
    return {};
  }
  // The thread may outlive ctx, so it captures its own handle.
  AppHandle app = ctx.app;
  return start_job_thread(app, [app, n] { emit_probes(*app, n); });
}

// Answers a folder dialog the way its user would, so that tests need not type into it: true
// when one was open.
Result<Reply> automation_answer_dialog(Context& ctx, std::optional<std::string> folder) {
  return Reply::json(Json(MORVIX_TRY(ctx.app->answer_folder_dialog(folder))));
}

}  // namespace

void register_automation_commands(Dispatcher& d) {
  d.add_sync("automation_emit", automation_emit, arg<double>("count"), arg<std::optional<bool>>("inline"));
  d.add_sync("automation_answer_dialog", automation_answer_dialog, arg<std::optional<std::string>>("folder"));
}

}  // namespace morvix::commands
