#include "shell/window_policy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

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

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool gl_is_software(bool render_node, std::optional<std::string_view> libgl_always_software,
                    std::optional<std::string_view> gallium_driver) {
  if (!render_node) return true;
  // Mesa's reading of a boolean variable: anything else leaves its default (hardware).
  if (libgl_always_software) {
    const std::string v = lower(*libgl_always_software);
    if (v == "1" || v == "true" || v == "y" || v == "yes") return true;
  }
  if (gallium_driver) {
    constexpr std::array<std::string_view, 3> kSoftware = {"llvmpipe", "softpipe", "swr"};
    const std::string v = lower(*gallium_driver);
    return std::find(kSoftware.begin(), kSoftware.end(), v) != kSoftware.end();
  }
  return false;
}

}  // namespace morvix::shell
