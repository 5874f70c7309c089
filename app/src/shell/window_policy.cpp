#include "shell/window_policy.h"

#include <algorithm>

namespace morvix::shell {

CrashAnswer on_web_process_end(std::vector<std::chrono::microseconds>& ends, std::chrono::microseconds now) {
  std::erase_if(ends, [&](std::chrono::microseconds t) { return now - t > kCrashSpan; });
  ends.push_back(now);
  return ends.size() >= static_cast<std::size_t>(kCrashesBeforeGivingUp) ? CrashAnswer::GiveUp
                                                                         : CrashAnswer::Reload;
}

CloseWait close_wait_step(bool recording_running, std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::time_point deadline) {
  return recording_running && now < deadline ? CloseWait::KeepWaiting : CloseWait::Exit;
}

}  // namespace morvix::shell
