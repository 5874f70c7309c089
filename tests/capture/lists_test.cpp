#include "morvix/capture/lists.h"

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "morvix/capture/targets.h"

namespace morvix::capture {
namespace {

using platform::FakeDisplayProvider;
using platform::FakeWindowProvider;
using platform::Monitor;
using platform::Rect;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One window system with a window for each filter rule; `id` says which rule it exercises.
FakeWindowProvider desktop() {
  FakeWindowProvider p;
  p.own_pid = 99;
  p.exe_names = {{10, "editor"}, {11, "Browser"}, {12, "SEARCHHOST.EXE"}, {13, "browser"}, {99, "morvix"}};
  auto add = [&](uint64_t id, std::string title, uint32_t pid, Rect r = {0, 0, 800, 600}) {
    FakeWindowProvider::Window w;
    w.id = id;
    w.title = std::move(title);
    w.pid = pid;
    w.rect = r;
    p.windows.push_back(std::move(w));
    return &p.windows.back();
  };
  add(1, "  Demo App  ", 10);                      // listed trimmed
  add(2, "x", 10);                                 // one character: out
  add(3, "演示", 10);                              // two CJK characters, 6 bytes: in
  add(4, repeat("字", 54), 10);                    // 162 bytes: out
  add(5, repeat("字", 53), 10);                    // 159 bytes: in
  add(6, "C:\\tools", 10);                         // backslash: out
  add(7, "setup.EXE", 10);                         // ends in .exe: out
  add(8, "program manager", 10);                   // ignored title in other case: out
  add(9, "Small but fine", 10, {5, 6, 320, 200});  // smallest size: in
  add(10, "Too narrow", 10, {0, 0, 319, 600});     // out
  add(11, "Too low", 10, {0, 0, 800, 199});        // out
  add(12, "Minimised", 10)->minimized = true;      // out
  add(13, "Our own window", 99);                   // out
  add(14, "Search", 12);                           // ignored image: out
  add(15, "Mail", 11);                             // "Browser" sorts before "browser" and "editor"
  add(16, "Mail", 13);
  add(17, "Mail", 13);                           // duplicate of 16: the first enumerated stays
  add(18, "Tool palette", 10)->tool = true;      // out
  add(19, "Hidden", 10)->visible = false;        // out
  add(20, "No process", 0)->pid = std::nullopt;  // empty app, sorts first
  add(21, "Broken title", 10)->title = std::unexpected(Error("bad"));  // out
  add(22, "Gone", 10)->rect = std::unexpected(Error("gone"));          // out
  add(23, "Zebra", 10);
  return p;
}

TEST(ListWindows, FiltersSortsAndDedupes) {
  FakeWindowProvider p = desktop();
  std::vector<WindowEntry> got = list_windows(p);
  std::vector<std::pair<int64_t, std::string>> ids;
  for (const auto& e : got) ids.push_back({e.hwnd, e.app + "|" + e.title});
  const std::vector<std::pair<int64_t, std::string>> want = {{20, "|No process"},
                                                             {15, "Browser|Mail"},
                                                             {16, "browser|Mail"},
                                                             {1, "editor|Demo App"},
                                                             {9, "editor|Small but fine"},
                                                             {23, "editor|Zebra"},
                                                             {5, "editor|" + repeat("字", 53)},
                                                             {3, "editor|演示"}};
  EXPECT_EQ(ids, want);
  EXPECT_EQ(got[4], (WindowEntry{9, 5, 6, "Small but fine", "editor", 320, 200}));
  // Beside the sorted list, the listed windows as the system stacks them, topmost first.
  EXPECT_EQ(collect_windows(p).stacking, (std::vector<int64_t>{1, 3, 5, 9, 15, 16, 17, 20, 23}));
}

TEST(ListWindows, FailedEnumerationIsEmpty) {
  FakeWindowProvider p = desktop();
  p.fail_enumeration = true;
  EXPECT_TRUE(list_windows(p).empty());
}

TEST(IgnoreTables, MatchWholeNamesFoldingAsciiOnly) {
  EXPECT_TRUE(matches_any_ignore_case(kIgnoredApps, "searchhost.exe"));
  EXPECT_FALSE(matches_any_ignore_case(kIgnoredApps, "searchhost.exe "));
  EXPECT_FALSE(matches_any_ignore_case(kIgnoredApps, ""));
  EXPECT_TRUE(matches_any_ignore_case(kIgnoredTitles, "ime"));
  EXPECT_FALSE(matches_any_ignore_case(kIgnoredTitles, "İME"));
}

TEST(FindWindow, MatchesTheTrimmedTitleFirstInListOrder) {
  FakeWindowProvider p = desktop();
  // Listed as "Demo App": the window whose text has blanks around it is the one recorded.
  auto w = find_window(p, "Demo App");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 1u);
  auto mail = find_window(p, "Mail");
  ASSERT_TRUE(mail);
  EXPECT_EQ(*mail, 15u);
  auto untrimmed = find_window(p, "  Demo App  ");
  ASSERT_FALSE(untrimmed);
  EXPECT_EQ(untrimmed.error().message(), "找不到标题为   Demo App   的窗口");
  // A minimised window is found so that it can be refused by name.
  auto min = find_window(p, "Minimised");
  ASSERT_TRUE(min);
  auto st = ensure_not_minimized(p, *min);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "目标窗口处于最小化状态，Morvix 无法录制它。请先还原窗口再开始录制。");
  EXPECT_TRUE(ensure_not_minimized(p, 1));
  EXPECT_FALSE(find_window(p, "Our own window"));
}

TEST(WindowRect, ClampsSizesAndKeepsTheCause) {
  FakeWindowProvider p = desktop();
  p.windows[0].rect = Rect{-5, -7, 0, -3};
  auto r = window_rect(p, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (WindowRect{1, 1, -5, -7}));
  auto gone = window_rect(p, 22);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "读取窗口矩形失败");
  ASSERT_NE(gone.error().cause(), nullptr);
}

FakeDisplayProvider two_same_model() {
  FakeDisplayProvider d;
  d.table = {Monitor{101, std::nullopt, -1920, 0, 1920, 1080},  // name unreadable
             Monitor{102, "DELL U2720Q", -2560, 0, 2560, 1440}, Monitor{103, "DELL U2720Q", 0, 0, 2560, 1440},
             Monitor{104, "", 2560, 0, std::nullopt, std::nullopt},  // mode unreadable
             Monitor{105, "", 2560, 0, 1280, 1024}};
  return d;
}

TEST(ListMonitors, KeepsOrderIndicesAndSharedPrimaryNames) {
  FakeDisplayProvider d = two_same_model();
  std::vector<MonitorEntry> got = list_monitors(d);
  const std::vector<MonitorEntry> want = {{-2560, 0, 1, "DELL U2720Q", 2560, 1440, true},
                                          {0, 0, 2, "DELL U2720Q", 2560, 1440, true},
                                          {2560, 0, 4, "", 1280, 1024, false}};
  EXPECT_EQ(got, want);
  d.fail_enumeration = true;
  EXPECT_TRUE(list_monitors(d).empty());
}

TEST(FindMonitor, FirstOfTheNameCaseSensitiveEmptyNameToo) {
  FakeDisplayProvider d = two_same_model();
  auto m = find_monitor(d, "DELL U2720Q");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->handle, 102u);
  auto e = find_monitor(d, "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->handle, 104u);
  auto lower = find_monitor(d, "dell u2720q");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message(), "找不到显示器 dell u2720q");
  d.fail_enumeration = true;
  auto f = find_monitor(d, "DELL U2720Q");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "枚举显示器失败");
  EXPECT_NE(f.error().cause(), nullptr);
}

TEST(Edid, MonitorNameDescriptor) {
  std::vector<uint8_t> edid(128, 0);
  edid[0] = 0x00;
  // A serial-number descriptor first, then the name, which stops at a line feed.
  const uint8_t serial[18] = {0, 0, 0, 0xFF, 0, 'S', 'N', '1', 0x0A};
  const uint8_t name[18] = {0,   0,   0,   0xFC, 0,   'M', 'o', 'r', 'v',
                            ' ', 'X', '1', 0x0A, ' ', ' ', ' ', ' ', ' '};
  std::copy(serial, serial + 18, edid.begin() + 54);
  std::copy(name, name + 18, edid.begin() + 72);
  EXPECT_EQ(platform::edid_monitor_name(edid.data(), edid.size()), "Morv X1");
  std::fill(edid.begin() + 72, edid.begin() + 90, 0);
  EXPECT_EQ(platform::edid_monitor_name(edid.data(), edid.size()), std::nullopt);
  EXPECT_EQ(platform::edid_monitor_name(edid.data(), 100), std::nullopt);
}

}  // namespace
}  // namespace morvix::capture
