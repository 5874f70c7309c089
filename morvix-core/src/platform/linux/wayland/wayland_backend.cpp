// The Wayland back end's row of the table: the ScreenCast portal and PipeWire for pictures and the
// cursor, the Wayland outputs for monitors, PulseAudio (or PipeWire's server of its protocol) for
// sound. Nothing here reaches an X server.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "morvix/common/text.h"
#include "morvix/platform/audio_capture.h"
#include "morvix/platform/backend.h"
#include "platform/linux/backends.h"
#include "platform/linux/wayland/outputs.h"
#include "platform/linux/wayland/portal.h"
#include "platform/linux/wayland/stream_capture.h"

namespace morvix::platform {

namespace {

namespace msg = capture_messages;

// How long a still waits for the stream's first picture.
constexpr auto kFirstPictureWait = std::chrono::seconds(5);

// A Wayland client sees no other program's windows: the list is empty, and a window is chosen in
// the desktop's own dialog.
class NoWindows final : public WindowProvider {
 public:
  // An empty list counts as success, so a caller sees a desktop without windows and not an error.
  Result<std::vector<WindowId>> enumerate() override { return std::vector<WindowId>{}; }
  Result<std::vector<WindowFacts>> describe_windows() override { return std::vector<WindowFacts>{}; }
  // Title and rectangles have no harmless default, so they fail; the yes/no questions answer false
  // and the process id stays empty.
  Result<std::string> title(WindowId) override { return fail(std::string(msg::kNotPicked)); }
  bool is_visible(WindowId) override { return false; }
  bool is_tool_window(WindowId) override { return false; }
  std::optional<uint32_t> process_id(WindowId) override { return std::nullopt; }
  Result<Rect> rect(WindowId) override { return fail(std::string(msg::kNotPicked)); }
  Result<Rect> client_rect(WindowId) override { return fail(std::string(msg::kNotPicked)); }
  Result<bool> is_minimized(WindowId) override { return false; }
  // This needs no window: it looks up whatever pid the caller already has.
  std::string process_exe_name(uint32_t pid) override { return proc_exe_name(pid); }
  uint32_t own_process_id() override { return static_cast<uint32_t>(getpid()); }
};

// The position the running capture's stream reports; no reading until it has reported one.
class StreamPointer final : public PointerReader {
 public:
  // With no report yet, `ok` is left as PointerState sets it, so callers must check it before
  // using x and y. The report is process-wide, not tied to this reader.
  PointerState read() override {
    PointerState s;
    if (auto c = wayland::latest_cursor()) {
      s.x = c->x;
      s.y = c->y;
      s.ok = true;
    }
    return s;
  }
};

// Each grab fails whatever its arguments; a still of a picked source is taken through
// wayland_first_picture instead.
class NoStills final : public StillGrabber {
 public:
  std::expected<BgraImage, GrabError> root_rect(int32_t, int32_t, uint32_t, uint32_t) override {
    return std::unexpected(GrabError::no_display);
  }
  std::expected<BgraImage, GrabError> window(WindowId) override {
    return std::unexpected(GrabError::no_display);
  }
  Result<Rect> window_rect(WindowId) override { return fail(std::string(msg::kNoWaylandGrab)); }
};

std::unique_ptr<WindowProvider> wayland_windows() { return std::make_unique<NoWindows>(); }

// The window argument is ignored, since positions arrive in desktop pixels whichever source was
// picked.
Result<std::unique_ptr<PointerReader>> wayland_pointer(std::optional<WindowId>) {
  return std::unique_ptr<PointerReader>(std::make_unique<StreamPointer>());
}

Result<std::unique_ptr<StillGrabber>> wayland_stills() {
  return std::unique_ptr<StillGrabber>(std::make_unique<NoStills>());
}

std::expected<BgraImage, GrabError> wayland_grab_rect(int32_t, int32_t, uint32_t, uint32_t) {
  return std::unexpected(GrabError::no_display);
}

// If opening the stream fails, MORVIX_TRY returns that error and no PickedSource is built.
Result<PickedSource> wayland_pick(const PickRequest& request) {
  auto stream = MORVIX_TRY(wayland::open_portal_stream(request));
  PickedSource picked;
  picked.kind = request.kind;
  picked.area = stream->area();
  picked.cursor_positions = stream->cursor_mode() == wayland::kCursorMetadata;
  // Moved last, because the area and cursor mode above are still read through `stream`.
  picked.stream = std::move(stream);
  return picked;
}

Result<std::unique_ptr<ScreenCapture>> wayland_capture(const CaptureItem& item, FrameHandler handler,
                                                       const CaptureOptions& options) {
  // The cast gives null both for an item without a pick and for a stream of another type, so one
  // check covers both.
  auto stream = std::dynamic_pointer_cast<const wayland::PortalStream>(item.picked);
  if (!stream) return fail(fill_placeholders(msg::kStartFailed, {msg::kNotPicked}));
  // `stand_in` keeps its default of true, so a still screen can start the take with a black
  // picture.
  return wayland::start_stream_capture(std::move(stream), std::move(handler), options);
}

// Runs a short capture of its own, keeps a copy of its first frame and stops it, blocking the
// caller for up to kFirstPictureWait.
Result<BgraImage> wayland_first_picture(const PickedSource& source) {
  auto stream = std::dynamic_pointer_cast<const wayland::PortalStream>(source.stream);
  if (!stream) return fail(std::string(msg::kNotPicked));
  struct Shared {
    std::mutex mutex;
    std::condition_variable got;
    std::optional<BgraImage> image;
    bool ended = false;
  };
  // Both callbacks hold a reference, so the state outlives this function if either of them does.
  auto shared = std::make_shared<Shared>();
  CaptureOptions options;
  options.on_source_ended = [shared] {
    std::lock_guard lock(shared->mutex);
    shared->ended = true;
    shared->got.notify_all();
  };
  auto capture = MORVIX_TRY(wayland::start_stream_capture(
      stream,
      [shared](const MappedFrame& frame) -> Status {
        std::lock_guard lock(shared->mutex);
        // Later frames are dropped. This holds even after the move below, since a moved-from
        // optional still has a value.
        if (shared->image) return {};
        BgraImage img;
        img.width = frame.width;
        img.height = frame.height;
        // Widened to size_t before multiplying, so a large picture's byte count isn't computed in
        // 32 bits.
        img.pixels.resize(size_t(frame.width) * frame.height * 4);
        // Rows are copied singly because the source pitch may exceed the packed row: at width 100
        // and pitch 448, row 2 is read at byte 896 and written at 800.
        for (uint32_t row = 0; row < frame.height; ++row)
          std::memcpy(img.pixels.data() + size_t(row) * frame.width * 4, frame.data + row * frame.pitch,
                      size_t(frame.width) * 4);
        shared->image = std::move(img);
        shared->got.notify_all();
        return {};
      },
      options, false));
  std::unique_lock lock(shared->mutex);
  // The predicate is tested before sleeping, so a picture or an end that came before this line
  // isn't missed.
  shared->got.wait_for(lock, kFirstPictureWait, [&] { return shared->image.has_value() || shared->ended; });
  std::optional<BgraImage> image = std::move(shared->image);
  // Released before stop(): the handler takes this mutex, so a stop that waits for the capture
  // thread could otherwise hang.
  lock.unlock();
  (void)capture->stop();
  // Timeout and early end both land here; a picture that arrived before the stream ended is still
  // returned.
  if (!image) return fail(std::string(msg::kNoPicture));
  return std::move(*image);
}

Result<std::unique_ptr<HotkeyGrab>> wayland_hotkey(const HotkeySpec&, std::function<void(HotkeyEdge)>) {
  return fail(std::string(msg::kNoWaylandHotkey));
}

Status wayland_exclude(WindowId) { return fail(std::string(msg::kNoWaylandExclusion)); }

}  // namespace

// Designated initializers must follow the order of Backend's members, so a new entry goes in at
// its declared place.
const Backend kWaylandBackend = {
    .name = "wayland",
    .display = wayland::make_output_provider,
    .windows = wayland_windows,
    .pointer = wayland_pointer,
    .stills = wayland_stills,
    .grab_rect = wayland_grab_rect,
    .audio = make_pulse_capture_client,
    .pick = wayland_pick,
    .capture = wayland_capture,
    .first_picture = wayland_first_picture,
    .grab_hotkey = wayland_hotkey,
    .exclude_from_capture = wayland_exclude,
};

}  // namespace morvix::platform
