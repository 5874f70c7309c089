// The capture of a portal stream through libpipewire, and the cursor positions its metadata brings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "morvix/error.h"
#include "morvix/platform/screen_capture.h"
#include "morvix/platform/windows.h"
#include "platform/linux/wayland/portal.h"

namespace morvix::platform::wayland {

// How long a stream may stay without a picture once its format is agreed before the capture
// hands over a black one of that size: a compositor that sends nothing while the screen is still
// would otherwise hold the take's start until something moves. Well above the time GNOME takes to
// send its first picture on a busy two-core machine in software (under 0.4 s), so that a desktop
// that does send one never starts its take black; within the 3 s the start waits for a picture.
inline constexpr uint64_t kStillScreenWaitNs = 1'500'000'000;

// The newest cursor position that a running capture's stream reported, in desktop pixels (the
// stream's area on the desktop plus its position in the picture). One for the process: one take
// runs at a time, and the pointer reader of its input sampler reads it.
struct CursorReport {
  int32_t x = 0;
  int32_t y = 0;
};
std::optional<CursorReport> latest_cursor();
void forget_cursor();

// Captures `stream` on a thread of its own. Each buffer's picture is handed over in BGRA, cut to
// its crop; RGB-ordered formats are reordered. The desktop ending the stream (the session's
// Closed signal, or the stream leaving the streaming state) calls options.on_source_ended.
// `stand_in`: a black picture after kStillScreenWaitNs without one (a take's start needs a
// picture; a still of the stream wants the real one).
Result<std::unique_ptr<ScreenCapture>> start_stream_capture(std::shared_ptr<const PortalStream> stream,
                                                            FrameHandler handler,
                                                            const CaptureOptions& options,
                                                            bool stand_in = true);

}  // namespace morvix::platform::wayland
