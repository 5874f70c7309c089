// The one place that chooses how this process reaches the desktop: a table of factories per back
// end (X11, Wayland), one of which is chosen once, at the first use. Every caller outside the
// platform layer opens monitors, windows, the pointer, grabs, sound and captures through it.
//
// Choice: MORVIX_PLATFORM=x11|wayland when set; else a Wayland session (WAYLAND_DISPLAY set, or
// XDG_SESSION_TYPE=wayland) takes the Wayland back end and any other the X11 one. The Wayland
// back end makes no X11 call: it runs with DISPLAY unset.
//
// What differs between them, and how the callers see it:
// - Picking. On X11 the target's own name or title says what to record and `pick` answers at once
//   with an empty PickedSource. On Wayland only the desktop may choose: `pick` runs the ScreenCast
//   portal (its dialog, or the restore token an earlier pick of that kind stored in
//   PickRequest::token_folder, which skips the dialog) and answers with the stream it opened. Call
//   it before anything of the take exists, off the GTK thread: a cancelled dialog or a refusal fails
//   it with capture_messages::kPickCancelled / kPickRefused.
// - Capture. A CaptureItem that carries a picked stream (`CaptureItem::picked`) is captured from
//   that stream: frames come only when the picture changes (the recorder repeats the last one), in
//   BGRA, cut to the buffer's crop. A monitor's stream says where the monitor lies (PickedSource::
//   area); a window's says nothing, so its pictures and the cursor are measured from the window's
//   own corner and its size is its first picture's. A region is a crop of the monitor's stream.
//   CaptureOptions::on_source_ended tells when the desktop ends the stream itself (its own "stop
//   sharing"): no frame follows, and the capture's stop returns success.
// - A still screen. GNOME and KDE send one picture when the stream starts, which is the take's
//   first; a desktop that sends none until something changes gets a black picture of the stream's
//   size after wayland's kStillScreenWaitNs (1.5 s), replaced by its first real one.
// - The cursor. On Wayland the pointer reader gives the position the running capture's stream
//   reports (the last one while a buffer carries none), in desktop pixels for a monitor, in the
//   window's for a window; no buttons. PickedSource::cursor_positions (and CaptureItem's copy) is
//   false when the desktop offers no cursor metadata: every read then fails, the take has no cursor
//   samples, and the recorder writes timeline::take::cursor_note_path beside it so the editor can
//   say why (timeline::take::has_cursor_positions).
// - A still of a picked source (`first_picture`): its stream's first picture, for the region picker
//   (pick a monitor, show its first picture, record the region with a later pick that its stored
//   token answers without the dialog).
// - Windows cannot be listed on Wayland (the list is empty); monitors come from the Wayland outputs
//   (wl_output with xdg-output: the output's name, its place in the layout, its mode's size). There
//   is no global hot key, no grab of the screen and no exclusion of our own windows: those seams
//   fail with capture_messages::kNoWaylandHotkey / kNoWaylandGrab / kNoWaylandExclusion.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvix/error.h"
#include "morvix/platform/display.h"
#include "morvix/platform/hotkey.h"
#include "morvix/platform/screen_capture.h"
#include "morvix/platform/windows.h"

namespace morvix::platform {

// Declared in audio_capture.h, which callers that use the sound include (it cannot follow the X
// headers that GDK's X11 part brings).
class AudioCaptureClient;

enum class SourceKind { monitor, window };

struct PickRequest {
  SourceKind kind = SourceKind::monitor;
  // Where the back end keeps what lets the next pick of this kind skip the dialog (one file per
  // kind, readable by the owner only); empty keeps nothing.
  std::filesystem::path token_folder;
};

// What a pick chose.
struct PickedSource {
  SourceKind kind = SourceKind::monitor;
  // The stream, held open until the last copy of it goes; null on X11.
  std::shared_ptr<const PickedStream> stream;
  // Where the source lies on the desktop as the desktop reports it, in its pixels; a size of 0
  // where it does not say (the first picture gives it).
  Rect area;
  // Whether captures of it report the cursor's position (Wayland: the stream's cursor metadata).
  bool cursor_positions = true;
};

struct Backend {
  std::string_view name;  // "x11", "wayland": the values of MORVIX_PLATFORM
  std::unique_ptr<DisplayProvider> (*display)();
  std::unique_ptr<WindowProvider> (*windows)();
  // `follow`: a window take's window, whose origin each reading carries (X11); Wayland's window
  // streams measure the cursor from the window's own corner already.
  Result<std::unique_ptr<PointerReader>> (*pointer)(std::optional<WindowId> follow);
  Result<std::unique_ptr<StillGrabber>> (*stills)();
  // One grab of a desktop rectangle on a connection opened for it.
  std::expected<BgraImage, GrabError> (*grab_rect)(int32_t x, int32_t y, uint32_t width, uint32_t height);
  std::unique_ptr<AudioCaptureClient> (*audio)();
  // Blocks until the desktop has answered (a person may be choosing); never on the GTK thread.
  Result<PickedSource> (*pick)(const PickRequest& request);
  Result<std::unique_ptr<ScreenCapture>> (*capture)(const CaptureItem& item, FrameHandler handler,
                                                    const CaptureOptions& options);
  // The first picture of a picked source's stream, its crop applied; on X11 a grab of its area.
  Result<BgraImage> (*first_picture)(const PickedSource& source);
  Result<std::unique_ptr<HotkeyGrab>> (*grab_hotkey)(const HotkeySpec& spec,
                                                     std::function<void(HotkeyEdge)> on_key);
  Status (*exclude_from_capture)(WindowId window);
};

// The back end of this process, chosen at the first call.
const Backend& backend();

// The name of the back end an environment chooses (see the top of this file).
std::string_view choose_backend(const std::optional<std::string>& morvix_platform,
                                const std::optional<std::string>& wayland_display,
                                const std::optional<std::string>& session_type);

// Every back end by name; null for an unknown name.
const Backend* find_backend(std::string_view name);

// The texts of the choice.
namespace backend_messages {
inline constexpr std::string_view kUnknownPlatform =
    "警告：MORVIX_PLATFORM 的值 {} 无效，应为 x11 或 wayland";
}  // namespace backend_messages

}  // namespace morvix::platform
