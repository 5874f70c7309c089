/*
 * Finds monitors and windows by exact name or title and reads a window's rectangles and minimized
 * state. The overloads without a provider take one from platform::backend() and forward to those
 * that are given one. No result is kept here, so each call asks the provider again.
 */
#include "morvix/capture/targets.h"

#include "morvix/capture/lists.h"
#include "morvix/platform/backend.h"

namespace morvix::capture {

Result<std::string> monitor_display_name(const platform::Monitor& monitor) {
  if (!monitor.name) return fail("显示器名称不可读");
  return *monitor.name;
}

Result<platform::Monitor> find_monitor(platform::DisplayProvider& display, std::string_view name) {
  auto monitors = MORVIX_TRY_CTX(display.monitors(), kMsgEnumMonitors);
  for (platform::Monitor& m : monitors) {
    // A monitor with an unreadable name is passed over instead of ending the search. If two share
    // a name, the first one listed wins.
    auto n = monitor_display_name(m);
    if (n && *n == name) return std::move(m);
  }
  return fail(std::string(kMsgNoMonitor) + std::string(name));
}

Result<platform::Monitor> find_monitor(std::string_view name) {
  auto display = platform::backend().display();
  return find_monitor(*display, name);
}

Result<platform::WindowId> find_window(platform::WindowProvider& windows, std::string_view title) {
  WindowCandidates all = collect_windows(windows);
  // Listed windows are searched before minimized ones, so a title found in both resolves to the
  // listed window.
  for (const auto* list : {&all.listed, &all.minimized})
    for (const WindowEntry& e : *list)
      if (e.title == title) return platform::WindowId(e.hwnd);
  return fail(std::string(kMsgNoWindowPrefix) + std::string(title) + std::string(kMsgNoWindowSuffix));
}

Result<platform::WindowId> find_window(std::string_view title) {
  auto windows = platform::backend().windows();
  return find_window(*windows, title);
}

Result<WindowRect> window_rect(platform::WindowProvider& windows, platform::WindowId window) {
  const auto r = MORVIX_TRY_CTX(windows.rect(window), kMsgWindowRect);
  // Sizes are raised to 1 before the unsigned cast: a width of 0 or -4 becomes 1, where a plain
  // cast of -4 would give 4294967292. The position keeps its sign.
  return WindowRect{uint32_t(std::max(r.width, 1)), uint32_t(std::max(r.height, 1)), r.x, r.y};
}

Result<WindowRect> client_rect(platform::WindowProvider& windows, platform::WindowId window) {
  const auto r = MORVIX_TRY_CTX(windows.client_rect(window), kMsgWindowRect);
  return WindowRect{uint32_t(std::max(r.width, 1)), uint32_t(std::max(r.height, 1)), r.x, r.y};
}

Result<WindowRect> window_rect(platform::WindowId window) {
  auto windows = platform::backend().windows();
  return window_rect(*windows, window);
}

Status ensure_not_minimized(platform::WindowProvider& windows, platform::WindowId window) {
  // Only a definite yes is refused. If the state can't be queried, the window passes as not
  // minimized.
  auto minimized = windows.is_minimized(window);
  if (minimized && *minimized) return fail(std::string(kMsgMinimized));
  return {};
}

Status ensure_not_minimized(platform::WindowId window) {
  auto windows = platform::backend().windows();
  return ensure_not_minimized(*windows, window);
}

}  // namespace morvix::capture
