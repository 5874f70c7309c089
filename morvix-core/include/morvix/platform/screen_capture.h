// The screen-capture service: one capture of a monitor rectangle or a window, run on a thread of its
// own, handing every new frame to the program's frame handler on that thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "morvix/error.h"

namespace morvix::platform {

// A source the desktop chose for this process (Wayland: a ScreenCast portal session and its
// stream), as its back end keeps it; the session stays open until the last holder lets it go.
class PickedStream {
 public:
  virtual ~PickedStream() = default;
};

// What to capture: a rectangle of the screen (a monitor, in root-window pixels) or one window; or
// a stream a pick opened (`picked`), whose picture the desktop chose (then `kind` says what it
// shows and x, y, width, height where it lies, as far as the desktop told).
struct CaptureItem {
  enum class Kind { monitor, window };
  Kind kind = Kind::monitor;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t window = 0;  // the X window id for Kind::window
  std::shared_ptr<const PickedStream> picked;
  // Whether the capture reports the cursor's position (a picked stream may not).
  bool cursor_positions = true;

  static CaptureItem monitor(int32_t x, int32_t y, uint32_t width, uint32_t height) {
    return CaptureItem{Kind::monitor, x, y, width, height, 0, nullptr, true};
  }
  static CaptureItem of_window(uint64_t id) {
    return CaptureItem{Kind::window, 0, 0, 0, 0, id, nullptr, true};
  }
};

// One frame as the service holds it: BGRA pixels, 4 bytes each, rows `pitch` bytes apart
// (pitch >= width * 4). Valid only during the handler call.
struct MappedFrame {
  const uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t pitch = 0;
};

// Called on the capture thread for every new frame. An error ends the capture; the stop returns it.
using FrameHandler = std::function<Status(const MappedFrame&)>;

struct CaptureOptions {
  // Shared-memory transfer when the server offers it; false always copies the image through the
  // connection (the path a server without MIT-SHM takes).
  bool prefer_shm = true;
  // Called once, on the capture thread, when the desktop itself ends the source (its own "stop
  // sharing"); no frame follows, and the stop returns success.
  std::function<void()> on_source_ended;
};

// The texts of the service's errors.
namespace capture_messages {
// A failed start; filled with the reason (an ASCII colon and a blank).
inline constexpr std::string_view kStartFailed = "启动捕获失败: {}";
inline constexpr std::string_view kWindowClosed = "捕获的窗口已关闭";
inline constexpr std::string_view kNoDamage = "X 服务器缺少 DAMAGE 扩展";
inline constexpr std::string_view kNoFixes = "X 服务器缺少 XFIXES 扩展";
inline constexpr std::string_view kNoComposite = "X 服务器缺少 Composite 扩展";
inline constexpr std::string_view kNoWindow = "窗口不存在：{}";
inline constexpr std::string_view kBadRect = "捕获区域无效：{}x{}+{}+{}";
inline constexpr std::string_view kPixelFormat = "不支持的像素格式：{} 位深 {} 位每像素";
inline constexpr std::string_view kGrabFailed = "抓取画面失败：{}";
inline constexpr std::string_view kThreadFailed = "无法创建捕获线程";
inline constexpr std::string_view kWakeFailed = "无法创建捕获线程的唤醒管道";
inline constexpr std::string_view kRedirectFailed = "无法重定向窗口：{}";
inline constexpr std::string_view kServerGone = "与 X 服务器的连接已断开";
inline constexpr std::string_view kHandlerThrew = "帧处理出错：{}";
// The desktop's choice of what to record (Wayland's ScreenCast portal).
inline constexpr std::string_view kPickCancelled = "已取消：没有选择要录制的屏幕或窗口，录制没有开始。";
inline constexpr std::string_view kPickRefused =
    "桌面拒绝了屏幕录制请求，录制没有开始。请在系统设置的隐私选项中允许 Morvix 录制屏幕后重试。";
inline constexpr std::string_view kPortalMissing =
    "桌面没有提供屏幕录制服务（xdg-desktop-portal 的 ScreenCast）：{}";
inline constexpr std::string_view kPortalFailed = "屏幕录制服务出错：{}";
inline constexpr std::string_view kPortalNoStream = "屏幕录制服务没有给出画面流";
inline constexpr std::string_view kPipeWireFailed = "无法连接 PipeWire 画面流：{}";
inline constexpr std::string_view kNoPicture = "画面流没有送来任何画面";
inline constexpr std::string_view kNotPicked = "没有经桌面选择的录制源";
inline constexpr std::string_view kNoWaylandGrab = "Wayland 桌面不允许直接抓取屏幕";
inline constexpr std::string_view kNoWaylandHotkey = "Wayland 桌面不允许程序自行注册全局快捷键";
inline constexpr std::string_view kNoWaylandExclusion = "Wayland 桌面不能把窗口排除在屏幕录制之外";
inline constexpr std::string_view kNoCompositor = "无法连接 Wayland 合成器（WAYLAND_DISPLAY）";
}  // namespace capture_messages

// A running capture. Capture states: capturing (frames arrive) -> ended (the stop, a handler
// error, the window closing, or a lost server) -> joined (stop returned).
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Ends the capture thread and returns its final result: success, the handler's error, or the
  // service's own failure (a closed window). Later calls return the same result.
  virtual Status stop() = 0;
};

// Starts capturing `item` and returns once the capture thread is capturing (its first frame
// follows at once when the source is visible). An unmapped window delivers nothing until it is
// mapped again; that is no error. Frames come only when the source has changed, paced by a
// GrabPacer: no more than one per `kMinFrameIntervalNs` over time. Fails with kStartFailed filled
// with the reason when the display, an extension or the item is missing.
Result<std::unique_ptr<ScreenCapture>> start_screen_capture(const CaptureItem& item, FrameHandler handler,
                                                            const CaptureOptions& options = {});

inline constexpr uint64_t kMinFrameIntervalNs = 16'000'000;

// When a capture may grab next. Grabs are due kMinFrameIntervalNs apart, and a grab that starts
// late (the first, which sets up the transfer; a capture thread held up on a busy machine) does
// not move the next one later. Counted from the late grab instead, the grabs after it would trail
// the source by that delay and win it back only by what the source's period exceeds the interval
// (0.67 ms a picture at 60 Hz): for dozens of pictures their phase would slide across the
// recording's slots, and wherever two of them fall into one slot, one picture is never written.
// A grab held up for more than an interval lets the next follow as soon as there is a change.
// Over any stretch, at most two grabs more than whole intervals fit in it.
class GrabPacer {
 public:
  // Whether a grab may start at `now`; when it may, it counts as started.
  bool try_start(uint64_t now) {
    if (now < due_) return false;
    due_ = std::max(due_ + kMinFrameIntervalNs, now);
    return true;
  }
  // How long after `now` the next grab may start (0: at once).
  uint64_t wait(uint64_t now) const { return now < due_ ? due_ - now : 0; }

 private:
  uint64_t due_ = 0;
};

}  // namespace morvix::platform
