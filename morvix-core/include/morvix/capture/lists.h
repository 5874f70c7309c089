// The monitors and top-level windows a user can record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/platform/display.h"
#include "morvix/platform/windows.h"

namespace morvix::capture {

struct MonitorEntry {
  int32_t x = 0;
  int32_t y = 0;
  uint64_t index = 0;  // place in the system's order, counting monitors left out
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  bool primary = false;
  bool operator==(const MonitorEntry&) const = default;
};

struct WindowEntry {
  int64_t hwnd = 0;  // the window id
  int32_t x = 0;
  int32_t y = 0;
  std::string title;  // trimmed
  std::string app;    // the process image's file name; empty when unknown
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const WindowEntry&) const = default;
};

// Titles and process images that are never recording sources, compared ignoring ASCII case.
inline constexpr std::string_view kIgnoredTitles[] = {"Program Manager",
                                                      "Default IME",
                                                      "MSCTFIME UI",
                                                      "CicMarshalWnd",
                                                      "GDI+ Window",
                                                      "DDE Server Window",
                                                      "OleMainThreadWndName",
                                                      "MediaContextNotificationWindow",
                                                      "SysFader",
                                                      "IME",
                                                      "Windows.UI.Core.CoreWindow",
                                                      "XamlExplorerHostIslandWindow",
                                                      "ForegroundStaging",
                                                      "ApplicationFrameWindow"};
inline constexpr std::string_view kIgnoredApps[] = {"TextInputHost.exe", "ShellExperienceHost.exe",
                                                    "SearchHost.exe",    "StartMenuExperienceHost.exe",
                                                    "LockApp.exe",       "ApplicationFrameHost.exe"};

bool matches_any_ignore_case(std::span<const std::string_view> names, std::string_view name);

// Never fail: an enumeration that fails gives the empty list.
std::vector<MonitorEntry> list_monitors();
std::vector<MonitorEntry> list_monitors(platform::DisplayProvider& display);
std::vector<WindowEntry> list_windows();
std::vector<WindowEntry> list_windows(platform::WindowProvider& windows);

// The image name of a process ("firefox-esr"); empty on any failure.
std::string process_exe_name(uint32_t pid);

// Both lists' windows with the minimised ones kept apart, for the window-target lookup.
struct WindowCandidates {
  std::vector<WindowEntry> listed;     // as list_windows() answers
  std::vector<WindowEntry> minimized;  // the minimised windows that pass every other filter, same order
  // The listed windows' ids as they are stacked on screen, topmost first (the lists are sorted).
  std::vector<int64_t> stacking;
};
WindowCandidates collect_windows(platform::WindowProvider& windows);
WindowCandidates collect_windows();

}  // namespace morvix::capture
