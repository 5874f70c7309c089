// The X11 back end's row of the table: the X server and PulseAudio. Its pick is immediate, since
// the target's own name or title says what to capture.
#include "morvix/platform/audio_capture.h"
#include "morvix/platform/backend.h"
#include "morvix/platform/capture_exclusion.h"
#include "platform/linux/backends.h"

namespace morvix::platform {

namespace {

Result<PickedSource> x11_pick(const PickRequest& request) {
  PickedSource picked;
  picked.kind = request.kind;
  return picked;
}

Result<BgraImage> x11_first_picture(const PickedSource& source) {
  const Rect& a = source.area;
  if (a.width <= 0 || a.height <= 0) return fail(std::string(capture_messages::kNotPicked));
  auto img = grab_root_rect(a.x, a.y, uint32_t(a.width), uint32_t(a.height));
  if (!img) return fail(std::string(capture_messages::kNoPicture));
  return std::move(*img);
}

}  // namespace

const Backend kX11Backend = {
    .name = "x11",
    .display = make_x11_display_provider,
    .windows = make_x11_window_provider,
    .pointer = make_x11_pointer_reader,
    .stills = make_x11_still_grabber,
    .grab_rect = grab_root_rect,
    .audio = make_pulse_capture_client,
    .pick = x11_pick,
    .capture = start_screen_capture,
    .first_picture = x11_first_picture,
    .grab_hotkey = grab_x11_hotkey,
    .exclude_from_capture = exclude_from_capture,
};

}  // namespace morvix::platform
