// The picker overlay's backend: `open_picker` hides the main window, takes a still of the monitor
// and opens window `picker` over it; the picker page reads the session with `picker_payload` and
// answers with `picker_done` or `picker_cancel`, which bring the main window back and send
// `picker-result`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/app.h"
#include "morvix/capture/lists.h"
#include "morvix/screenshot.h"

namespace morvix::commands {

class Dispatcher;

inline constexpr std::string_view kPickerResultEvent = "picker-result";
inline constexpr std::string_view kPickerPage = "picker.html";
inline constexpr std::string_view kPickerTitle = "Morvix 选择";
inline constexpr std::string_view kMsgNoMainWindow = "主窗口不存在";
inline constexpr std::string_view kMsgShotAborted = "抓取底图失败：";    // + the pool's text
inline constexpr std::string_view kMsgBuildPicker = "创建选择层失败：";  // + the shell's text
// The picker page's answers come from the picker window only.
inline constexpr std::string_view kMsgNotFromPicker = "Command {} not allowed on window {}";

// How long the still waits at most for the hidden main window to leave the screen, and how often
// it looks.
inline constexpr int kShotDelayMs = 280;
inline constexpr int kShotLookGapMs = 5;
inline constexpr int kCloseLookups = 40;
inline constexpr int kCloseLookupGapMs = 25;
inline constexpr uint32_t kPickerStillWidth = 1280;

// How long `picker_shot` waits for the still at most.
inline constexpr std::chrono::milliseconds kShotWait{20000};

// The overlay's still, which may be taken while the overlay is already on screen: `picker_shot`
// waits for it and answers the moment it is there.
class PickerStill {
 public:
  // The JPEG, or empty when none could be taken. Only the first call counts.
  void set(std::string jpeg);
  // The JPEG once set (empty: none); nothing when `limit` passed first.
  std::optional<std::string> wait(std::chrono::milliseconds limit);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::string jpeg_;
};

struct PickerSession {
  std::string mode;
  std::pair<int32_t, int32_t> origin;
  std::pair<uint32_t, uint32_t> size;
  std::string monitor_name;
  std::string shot;  // "data:image/jpeg;base64,..." or empty
  std::vector<capture::WindowEntry> windows;
  // The windows' ids as stacked on screen, topmost first: the page stacks its boxes so.
  std::vector<int64_t> stacking;
  // The still's bytes for `picker_shot`; shared by the copies of one session.
  std::shared_ptr<PickerStill> still = std::make_shared<PickerStill>();
};

// The compact JSON form, keys in the session's declared order.
std::string write_picker_session(const PickerSession& session);

// The chosen monitor: the first named `name`, else the first of the list (which is not empty).
const capture::MonitorEntry& choose_monitor(const std::vector<capture::MonitorEntry>& monitors,
                                            std::string_view name);

// Waits until the window `hidden` (when given) has left the screen, at most kShotDelayMs, then
// reads the monitor's pixels; nothing when they cannot be had.
std::optional<screenshot::RgbaImage> grab_picker_pixels(const capture::MonitorEntry& monitor,
                                                        std::optional<uint64_t> hidden = std::nullopt);
// The still's JPEG (as the snapshot command's monitor stills are made), or empty.
std::string encode_picker_still(std::optional<screenshot::RgbaImage> pixels);
// Looks window `picker` up at most kCloseLookups times, kCloseLookupGapMs apart, until it is gone.
void wait_picker_closed(App& app);
// Shows and focuses `main`, then asks `picker` to close; failures are ignored.
void close_picker(App& app);
void emit_picker_result(App& app, const Json& result);

void register_picker_commands(Dispatcher& d);

}  // namespace morvix::commands
