// What a take records, and the lookups that turn it into a monitor or a window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "morvix/error.h"
#include "morvix/json/records.h"
#include "morvix/messages.h"
#include "morvix/platform/display.h"
#include "morvix/platform/windows.h"

namespace morvix::capture {

inline constexpr std::string_view kMsgEnumMonitors = "枚举显示器失败";
inline constexpr std::string_view kMsgNoMonitor = "找不到显示器 ";  // + the name
inline constexpr std::string_view kMsgWindowRect = msg::kWindowRect;
inline constexpr std::string_view kMsgMinimized =
    "目标窗口处于最小化状态，Morvix 无法录制它。请先还原窗口再开始录制。";
inline constexpr std::string_view kMsgNoWindowPrefix = "找不到标题为 ";
inline constexpr std::string_view kMsgNoWindowSuffix = " 的窗口";

// Tagged by "kind": a whole monitor, a window by its title, or a rectangle of a monitor in that
// monitor's pixels.
struct RecordTarget {
  struct Monitor {
    std::string name;
    bool operator==(const Monitor&) const = default;
  };
  struct Window {
    std::string title;
    bool operator==(const Window&) const = default;
  };
  struct Region {
    std::string name;
    int32_t x = 0;
    int32_t y = 0;
    uint32_t w = 0;
    uint32_t h = 0;
    bool operator==(const Region&) const = default;
  };
  std::variant<Monitor, Window, Region> value;
  bool operator==(const RecordTarget&) const = default;
};

// Reads a target as the page sends it: {"kind": "region", "name": ..., "x": ...}, or the array
// form ["region", name, x, y, w, h]. Types and ranges only; the texts are the reader's own.
Result<RecordTarget> read_record_target(const json::Value& v);

// The outer rectangle of a window, frame included; sizes at least 1.
struct WindowRect {
  uint32_t width = 1;
  uint32_t height = 1;
  int32_t left = 0;
  int32_t top = 0;
  bool operator==(const WindowRect&) const = default;
};

// The monitor's name, as the lists and the targets use it.
Result<std::string> monitor_display_name(const platform::Monitor& monitor);

// The first monitor in the system's order whose name is exactly `name`.
Result<platform::Monitor> find_monitor(std::string_view name);
Result<platform::Monitor> find_monitor(platform::DisplayProvider& display, std::string_view name);

// The window a window target names: the first window of the window list whose (trimmed) title
// equals `title`; a minimised window of that title when no listed one has it, so that the
// caller can refuse it by name.
Result<platform::WindowId> find_window(std::string_view title);
Result<platform::WindowId> find_window(platform::WindowProvider& windows, std::string_view title);

Result<WindowRect> window_rect(platform::WindowId window);
Result<WindowRect> window_rect(platform::WindowProvider& windows, platform::WindowId window);
// The window's client area on the desktop: what a capture of the window shows.
Result<WindowRect> client_rect(platform::WindowProvider& windows, platform::WindowId window);

Status ensure_not_minimized(platform::WindowId window);
Status ensure_not_minimized(platform::WindowProvider& windows, platform::WindowId window);

}  // namespace morvix::capture

// Page arguments of type RecordTarget (start_record's `target`).
template <>
struct morvix::json::Kind<morvix::capture::RecordTarget> {
  static std::string expected();
  static Result<morvix::capture::RecordTarget> read(const Value& v) {
    return morvix::capture::read_record_target(v);
  }
};
