// The rules the shell follows when a window's page or the main window goes away, kept apart from
// GTK so that they can be tested as they are: a crashed page is loaded again unless it keeps
// dying, and a main window closed during a take waits for the take's files, within a bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace morvix::shell {

// A page whose web process ends this many times within kCrashSpan is left as it is.
inline constexpr int kCrashesBeforeGivingUp = 3;
inline constexpr std::chrono::microseconds kCrashSpan = std::chrono::seconds(60);

enum class CrashAnswer { Reload, GiveUp };

// `ends` holds the monotonic times of the page's earlier web-process ends; the end at `now` is
// added, those older than kCrashSpan are dropped.
CrashAnswer on_web_process_end(std::vector<std::chrono::microseconds>& ends, std::chrono::microseconds now);

// How long a main window closed mid-take waits for the recording to finish its files.
inline constexpr std::chrono::seconds kCloseRecordingWait{60};

enum class CloseWait { KeepWaiting, Exit };

// One look of the wait that follows closing the main window during a take.
CloseWait close_wait_step(bool recording_running, std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::time_point deadline);

// WebKit paints pages with GL unless this variable is set. Without a GPU that GL is Mesa's
// software rasteriser, through which painting costs the web process several times what WebKit's
// own processor painting does; WebGL and compositing keep using GL either way.
inline constexpr const char* kCpuPaintingVar = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
// The engine's feature that composites only the damaged parts of a page.
inline constexpr std::string_view kCompositeDamageOnly = "UseDamagingInformationForCompositing";

// True when GL here runs on the processor: no DRM render node, or Mesa told to use software
// (LIBGL_ALWAYS_SOFTWARE true, GALLIUM_DRIVER one of its software drivers).
bool gl_is_software(bool render_node, std::optional<std::string_view> libgl_always_software,
                    std::optional<std::string_view> gallium_driver);

}  // namespace morvix::shell
