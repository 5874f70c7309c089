/*
 * Compares the desktop listings with a live X display and its window manager. The window tests
 * open windows with known titles, poll list_windows until they appear, and check the entries
 * against the X server's own answers, the JSON of the commands, and the lookups that turn a title
 * into a capture target. Polling is needed because windows are mapped and decorated by other
 * processes in their own time. The display must offer a 1920x1080 screen and a window manager that
 * draws frames.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "commands/desktop_commands.h"
#include "morvix/capture/lists.h"
#include "morvix/capture/targets.h"
#include "platform/linux/x11.h"
#include "test_transport.h"
// X headers last: Xlib defines Status as a macro.
#include "window_holder.h"

namespace morvix::capture {
namespace {

using morvix::testing::WindowHolder;

// The frame-inclusive rectangle worked out independently: the client's root position widened by
// the extents the window manager publishes.
platform::Rect framed(Display* d, Window w) {
  Window child;
  int x = 0, y = 0;
  // Translates the client's corner to root coordinates. The position in the window attributes is
  // relative to the parent, which is the frame once a window manager has reparented the client.
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  long l = 0, r = 0, t = 0, b = 0;
  // Without the property the four extents stay 0 and the result is the bare client area.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL, &type,
                         &format, &n, &after, &data) == Success &&
      n == 4) {
    // Xlib hands out 32-bit property items as C longs, 8 bytes each on 64-bit Linux, so reading
    // them as int32_t would mix up the values. The order is left, right, top, bottom.
    auto* v = reinterpret_cast<long*>(data);
    l = v[0], r = v[1], t = v[2], b = v[3];
  }
  // Freed whatever the item count was, since Xlib may have allocated data even if it was not used
  // above.
  if (data) XFree(data);
  return {int32_t(x - l), int32_t(y - t), int32_t(a.width + l + r), int32_t(a.height + t + b)};
}

class DesktopLists : public ::testing::Test {
 protected:
  void SetUp() override { MORVIX_REQUIRE_DISPLAY(); }
};

TEST_F(DesktopLists, RealWindowsAreListedTrimmedWithProgramAndFrame) {
  WindowHolder holder(
      {{"  Demo App  ", 120, 140, 500, 320, 0x3366cc}, {"演示窗口", 700, 200, 420, 260, 0x22aa44}});
  ASSERT_TRUE(holder.ok());
  // The windows belong to this test process, so its own executable is the program expected in the
  // list.
  const std::string app = morvix::testing::exe_base_name();
  std::vector<WindowEntry> list;
  ASSERT_TRUE(morvix::testing::eventually([&] {
    list = list_windows();
    return list.size() >= 2;
  }));
  auto conn = platform::x11::Connection::open();
  ASSERT_TRUE(conn);
  // These point into list, which must not be filled again while they are in use.
  const WindowEntry* demo = nullptr;
  const WindowEntry* cjk = nullptr;
  for (const auto& e : list) {
    if (e.title == "Demo App") demo = &e;
    if (e.title == "演示窗口") cjk = &e;
  }
  ASSERT_NE(demo, nullptr);
  ASSERT_NE(cjk, nullptr);
  for (auto [entry, id] : {std::pair{demo, holder.windows()[0]}, std::pair{cjk, holder.windows()[1]}}) {
    EXPECT_EQ(entry->hwnd, int64_t(id));
    EXPECT_EQ(entry->app, app);
    const platform::Rect want = framed(conn->get(), id);
    EXPECT_EQ((platform::Rect{entry->x, entry->y, int32_t(entry->width), int32_t(entry->height)}), want);
    // Openbox decorates its clients: the frame is larger than the client area.
    EXPECT_GT(entry->height, entry == demo ? 320u : 260u);
  }
  // Sorted by title within one program: "Demo App" before the CJK title.
  EXPECT_LT(demo, cjk);

  // The command's answer, byte for byte.
  commands::TestTransport t(false);
  commands::register_desktop_commands(t.dispatcher());
  const commands::Answer answer = t.invoke("list_windows");
  std::string want;
  // Built from a second listing, so the two agree only while no window changes between the calls.
  commands::write_window_list(list_windows(), want);
  EXPECT_EQ(answer, commands::Answer::json_text(want));
  // Spells out the keys in their exact order. Titles are put in without escaping, which works for
  // these two because they hold no quotes or backslashes.
  auto object = [&](const WindowEntry& e) {
    return "{\"hwnd\":" + std::to_string(e.hwnd) + ",\"x\":" + std::to_string(e.x) +
           ",\"y\":" + std::to_string(e.y) + ",\"title\":\"" + e.title + "\",\"app\":\"" + app +
           "\",\"width\":" + std::to_string(e.width) + ",\"height\":" + std::to_string(e.height) + "}";
  };
  // Joined by a comma, the search also proves that the two entries are neighbours; other windows
  // may stand before or after them.
  EXPECT_NE(answer.body.find(object(*demo) + "," + object(*cjk)), std::string::npos) << answer.body;

  // The window target of the listed title is this window.
  auto found = find_window("Demo App");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, holder.windows()[0]);
  auto rect = window_rect(*found);
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->left, demo->x);
  EXPECT_EQ(rect->width, demo->width);
}

TEST_F(DesktopLists, MinimisedWindowIsLeftOutAndRefusedAsTarget) {
  WindowHolder holder({{"Minimise me", 200, 200, 400, 300, 0xcc8800}});
  ASSERT_TRUE(holder.ok());
  const std::string id = std::to_string(holder.windows()[0]);
  // The window has to be seen in the list first. Otherwise the wait for its absence below could
  // succeed before it had ever appeared.
  ASSERT_TRUE(morvix::testing::eventually([&] {
    for (const auto& e : list_windows())
      if (e.title == "Minimise me") return true;
    return false;
  }));
  ASSERT_TRUE(ensure_not_minimized(holder.windows()[0]));
  ASSERT_EQ(std::system(("xdotool windowminimize --sync " + id).c_str()), 0);
  ASSERT_TRUE(morvix::testing::eventually([&] {
    for (const auto& e : list_windows())
      if (e.title == "Minimise me") return false;
    return true;
  }));
  // The lookup by title still finds the minimised window although the list leaves it out, which is
  // what allows the specific message below.
  auto found = find_window("Minimise me");
  ASSERT_TRUE(found);
  auto st = ensure_not_minimized(*found);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "目标窗口处于最小化状态，Morvix 无法录制它。请先还原窗口再开始录制。");
  EXPECT_EQ(commands::grab_still("window", "Minimise me").error().message(), "窗口已关闭或不可见");
}

// An Xt program names itself only through WM_NAME and sets no _NET_WM_PID: the title comes from
// WM_NAME and the program from the X-Resource extension.
TEST_F(DesktopLists, ProgramWithoutEwmhNamesIsFoundThroughWmNameAndXRes) {
  if (access("/usr/bin/xmessage", X_OK) != 0) GTEST_FAIL() << "no xmessage (x11-utils)";
  // posix_spawn takes pointers to non-const char, so the arguments are kept in arrays instead of
  // string literals.
  char exe[] = "/usr/bin/xmessage";
  char geometry_flag[] = "-geometry", geometry[] = "500x300+60+60", title_flag[] = "-title";
  char title[] = "  Plain Xt ", text[] = "hello";
  char* argv[] = {exe, geometry_flag, geometry, title_flag, title, text, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, environ), 0);
  std::optional<WindowEntry> found;
  // The result is not asserted here: a failing ASSERT would return and leave xmessage running. The
  // child is ended and reaped first, and found holds a copy of the entry that outlives it.
  morvix::testing::eventually([&] {
    for (const auto& e : list_windows())
      if (e.app == "xmessage") found = e;
    return found.has_value();
  });
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->title, "Plain Xt");
  // At least the requested 500, because the listed width includes the frame.
  EXPECT_GE(found->width, 500u);
}

TEST_F(DesktopLists, MonitorsAnswerInServerOrder) {
  std::vector<MonitorEntry> monitors = list_monitors();
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(monitors[0], (MonitorEntry{0, 0, 0, "screen", 1920, 1080, true}));
  commands::TestTransport t(false);
  commands::register_desktop_commands(t.dispatcher());
  EXPECT_EQ(t.invoke("list_monitors"),
            commands::Answer::json_text(
                R"([{"x":0,"y":0,"index":0,"name":"screen","width":1920,"height":1080,"primary":true}])"));
  auto m = find_monitor("screen");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->width, 1920u);
  // Names are compared with their case: "Screen" does not match "screen".
  EXPECT_EQ(find_monitor("Screen").error().message(), "找不到显示器 Screen");
}

}  // namespace
}  // namespace morvix::capture
