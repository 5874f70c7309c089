/*
 * Turns what the platform reports about monitors and windows into lists of capture sources. Each
 * listing has a form that takes a provider and one that fetches it from the platform backend and
 * passes it on. Windows are gathered in one pass that filters by title, owner, size and program,
 * splits off the minimised ones, then sorts and dedupes both lists. A failed platform query gives
 * an empty result, so callers can't tell it from having nothing to list.
 */
#include "morvix/capture/lists.h"

#include <algorithm>

#include "morvix/capture/targets.h"
#include "morvix/common/text.h"
#include "morvix/platform/backend.h"

namespace morvix::capture {

namespace {

// Lower bounds for windows that aren't minimised: 320x200 passes, 319x200 doesn't.
constexpr int32_t kMinWidth = 320;
constexpr int32_t kMinHeight = 200;
constexpr size_t kMaxTitleBytes = 160;

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is two bytes but counts
// as one.
size_t scalar_count(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// No character outside ASCII lower-cases to '.', 'e' or 'x', so folding ASCII decides the
// Unicode-lower-cased suffix test exactly.
bool ends_with_exe(std::string_view title) {
  constexpr std::string_view suffix = ".exe";
  if (title.size() < suffix.size()) return false;
  std::string_view tail = title.substr(title.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i)
    if (fold_ascii(tail[i]) != suffix[i]) return false;
  return true;
}

bool title_acceptable(std::string_view title) {
  // The minimum is in characters, the maximum in bytes: 54 three-byte characters make 162 bytes
  // and are refused.
  if (scalar_count(title) < 2 || title.size() > kMaxTitleBytes) return false;
  if (title.find('\\') != std::string_view::npos) return false;
  if (ends_with_exe(title)) return false;
  return !matches_any_ignore_case(kIgnoredTitles, title);
}

// std::unique drops only neighbours, so the sort must use the same two keys. Being stable, it
// keeps the first of equal entries in the platform's order.
void sort_and_dedupe(std::vector<WindowEntry>& list) {
  std::stable_sort(list.begin(), list.end(), [](const WindowEntry& a, const WindowEntry& b) {
    if (int c = a.app.compare(b.app); c != 0) return c < 0;
    return a.title.compare(b.title) < 0;
  });
  auto last = std::unique(list.begin(), list.end(), [](const WindowEntry& kept, const WindowEntry& next) {
    return kept.app == next.app && kept.title == next.title;
  });
  list.erase(last, list.end());
}

}  // namespace

// Whole names must match; bytes outside ASCII are compared exactly.
bool matches_any_ignore_case(std::span<const std::string_view> names, std::string_view name) {
  for (std::string_view n : names) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i) same = fold_ascii(n[i]) == fold_ascii(name[i]);
    if (same) return true;
  }
  return false;
}

std::string process_exe_name(uint32_t pid) { return platform::proc_exe_name(pid); }

std::vector<MonitorEntry> list_monitors(platform::DisplayProvider& display) {
  auto monitors = display.monitors();
  if (!monitors) return {};
  std::optional<std::string> primary_name;
  if (auto at_origin = display.monitor_at(0, 0)) {
    for (const platform::Monitor& m : *monitors)
      if (m.handle == *at_origin) {
        // If the monitor at the origin has no name, none is marked primary.
        if (auto name = monitor_display_name(m)) primary_name = *name;
        break;
      }
  }
  std::vector<MonitorEntry> out;
  for (size_t i = 0; i < monitors->size(); ++i) {
    const platform::Monitor& m = (*monitors)[i];
    auto name = monitor_display_name(m);
    if (!name || !m.width || !m.height) continue;
    const bool primary = primary_name && *primary_name == *name;
    // The index is the place in the platform's list, so skipped monitors leave gaps: with the
    // second of three skipped, 0 and 2 remain.
    out.push_back({m.x, m.y, uint64_t(i), std::move(*name), *m.width, *m.height, primary});
  }
  return out;
}

WindowCandidates collect_windows(platform::WindowProvider& windows) {
  WindowCandidates out;
  auto described = windows.describe_windows();
  if (!described) return out;
  const uint32_t own = windows.own_process_id();
  for (platform::WindowFacts& w : *described) {
    if (!w.title) continue;
    std::string title(trim_unicode(*w.title));
    if (!title_acceptable(title)) continue;
    if (w.pid && *w.pid == own) continue;  // our own windows are never a source
    if (!w.minimized) continue;
    const bool minimized = *w.minimized;
    // A minimised window's frame may shrink to its title bar or be unmapped with a stale size, so the
    // size filter would hide it from the target lookup, which must refuse it by name.
    if (!w.rect) continue;
    const platform::Rect& rect = *w.rect;
    if (!minimized && (rect.width < kMinWidth || rect.height < kMinHeight)) continue;
    // Without a pid the app name is empty, and the own-process test above didn't apply.
    std::string app = w.pid ? windows.process_exe_name(*w.pid) : std::string();
    if (matches_any_ignore_case(kIgnoredApps, app)) continue;
    WindowEntry e{int64_t(w.id),        rect.x,         rect.y,
                  std::move(title),     std::move(app), uint32_t(rect.width),
                  uint32_t(rect.height)};
    // Recorded in the order the platform described the windows, which the sorting below loses;
    // handles of entries later dropped as duplicates stay in it.
    if (!minimized) out.stacking.push_back(e.hwnd);
    (minimized ? out.minimized : out.listed).push_back(std::move(e));
  }
  sort_and_dedupe(out.listed);
  sort_and_dedupe(out.minimized);
  return out;
}

std::vector<WindowEntry> list_windows(platform::WindowProvider& windows) {
  return std::move(collect_windows(windows).listed);
}

std::vector<MonitorEntry> list_monitors() {
  auto display = platform::backend().display();
  return list_monitors(*display);
}

WindowCandidates collect_windows() {
  auto windows = platform::backend().windows();
  return collect_windows(*windows);
}

std::vector<WindowEntry> list_windows() { return std::move(collect_windows().listed); }

}  // namespace morvix::capture
