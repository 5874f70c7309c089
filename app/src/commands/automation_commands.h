// Commands that exist only while WebDriver drives the program (started with --automation): probes
// the page tests use to check the bridge itself. The shell registers them in that mode only.
#pragma once

#include <string_view>

#include "commands/dispatcher.h"

namespace morvix::commands {

// Event sent by `automation_emit`, payload {"seq": n}.
inline constexpr std::string_view kAutomationProbeEvent = "automation-probe";

// `automation_emit` {count, inline}: sends `count` probe events (at most 100000), seq 0, 1, ...
// from a job thread started by the call, the way a long job reports its progress; with `inline`
// true, from the call itself before it answers (so a page that waits for the answer knows they
// were sent).
void register_automation_commands(Dispatcher& d);

}  // namespace morvix::commands
