#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <thread>

#include "morvix/capture/lists.h"
#include "morvix/capture/targets.h"
#include "morvix/input.h"
#include "morvix/platform/display.h"
#include "morvix/platform/windows.h"
#include "platform/linux/x11.h"
// X headers last: Xlib defines Status as a macro.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "window_holder.h"

namespace morvix::platform {
namespace {

class X11Env : public ::testing::Test {
 protected:
  void SetUp() override { MORVIX_REQUIRE_DISPLAY(); }
};

TEST_F(X11Env, PointerReadsPositionAndTheRightButton) {
  auto reader = make_x11_pointer_reader();
  ASSERT_TRUE(reader);
  ASSERT_EQ(std::system("xdotool mousemove 300 200 mousedown 3"), 0);
  PointerState s = (*reader)->read();
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.x, 300);
  EXPECT_EQ(s.y, 200);
  EXPECT_EQ(s.buttons, 2);
  ASSERT_EQ(std::system("xdotool mouseup 3 mousemove 10 20 mousedown 1 mousedown 2"), 0);
  s = (*reader)->read();
  EXPECT_EQ(s.x, 10);
  EXPECT_EQ(s.buttons, 1 | 4);
  ASSERT_EQ(std::system("xdotool mouseup 1 mouseup 2"), 0);
  EXPECT_EQ((*reader)->read().buttons, 0);
}

// A reader that follows a window tells where the window is at each reading, in the same request
// as the pointer; once the window is gone it keeps the window's last place and goes on reading
// the pointer (a window closed mid-take ends nothing but the following).
TEST_F(X11Env, PointerFollowingAWindowTellsItsOriginUntilItIsGone) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 150, 120, 200, 100, 0, 0, 0);
  XSelectInput(d, w, StructureNotifyMask);
  XMapWindow(d, w);
  XEvent ev;
  do XWindowEvent(d, w, StructureNotifyMask, &ev);
  while (ev.type != MapNotify);
  const auto origin = [&] {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return std::pair<int32_t, int32_t>{x, y};
  };
  auto reader = make_x11_pointer_reader(w);
  ASSERT_TRUE(reader);
  ASSERT_EQ(std::system("xdotool mousemove 400 300"), 0);
  PointerState s = (*reader)->read();
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.x, 400);
  EXPECT_EQ(s.origin, origin());

  const auto before = origin();
  XMoveWindow(d, w, before.first + 90, before.second + 40);
  XSync(d, False);
  ASSERT_TRUE(morvix::testing::eventually([&] { return origin() != before; }));
  const auto moved = origin();
  s = (*reader)->read();
  EXPECT_EQ(s.x, 400);
  EXPECT_EQ(s.origin, moved);

  XDestroyWindow(d, w);
  XSync(d, False);
  ASSERT_EQ(std::system("xdotool mousemove 410 310"), 0);
  s = (*reader)->read();
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.x, 410);
  EXPECT_EQ(s.origin, moved);
  XCloseDisplay(d);
}

TEST_F(X11Env, SamplerRecordsTheRealPointer) {
  input::InputSampler sampler = input::start_sampler();
  ASSERT_EQ(std::system("xdotool mousemove 300 200 mousedown 3"), 0);
  // The sampler reads the pointer on its own deadlines: until one reading has the move and the press.
  EXPECT_TRUE(morvix::testing::eventually([&] {
    std::lock_guard<std::mutex> lock(sampler.samples->mutex);
    const auto& s = sampler.samples->samples;
    return !s.empty() && s.back().x == 300 && s.back().y == 200 && s.back().buttons == 2;
  }));
  auto samples = input::stop_sampler(std::move(sampler));
  ASSERT_EQ(std::system("xdotool mouseup 3"), 0);
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples.back().x, 300);
  EXPECT_EQ(samples.back().y, 200);
  EXPECT_EQ(samples.back().buttons, 2);
  for (size_t i = 1; i < samples.size(); ++i) EXPECT_GT(samples[i].qpc, samples[i - 1].qpc);
}

// An EDID block whose monitor-name descriptor reads `name`.
std::array<unsigned char, 128> fake_edid(std::string_view name) {
  std::array<unsigned char, 128> e{};
  const unsigned char header[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
  std::copy(header, header + 8, e.begin());
  unsigned char* d = e.data() + 54;
  d[3] = 0xFC;
  size_t i = 5;
  for (char c : name) d[i++] = static_cast<unsigned char>(c);
  if (i < 18) d[i++] = 0x0A;
  while (i < 18) d[i++] = ' ';
  unsigned sum = 0;
  for (size_t k = 0; k < 127; ++k) sum += e[k];
  e[127] = static_cast<unsigned char>(256 - sum % 256);
  return e;
}

TEST_F(X11Env, EdidNameAndASecondMonitorFromTheServer) {
  auto conn = x11::Connection::open();
  ASSERT_TRUE(conn);
  Display* d = conn->get();
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  ASSERT_NE(res, nullptr);
  ASSERT_GE(res->noutput, 1);
  const RROutput output = res->outputs[0];
  XRRFreeScreenResources(res);
  const Atom edid = XInternAtom(d, "EDID", False);
  auto block = fake_edid("Morvix Test");
  XRRChangeOutputProperty(d, output, edid, XA_INTEGER, 8, PropModeReplace, block.data(), int(block.size()));

  // A second monitor on the left half of the screen, without outputs: named by its own name.
  XRRMonitorInfo* side = XRRAllocateMonitor(d, 0);
  side->name = XInternAtom(d, "SIDE", False);
  side->x = 960;
  side->y = 0;
  side->width = 960;
  side->height = 1080;
  side->mwidth = 254;
  side->mheight = 286;
  XRRSetMonitor(d, root, side);
  XSync(d, False);

  auto monitors = capture::list_monitors();
  auto found = capture::find_monitor("SIDE");
  auto named = capture::find_monitor("Morvix Test");

  XRRDeleteMonitor(d, root, side->name);
  XRRDeleteOutputProperty(d, output, edid);
  XFree(side);
  XSync(d, False);

  // The server lists the monitor without outputs first; the list keeps the server's order.
  ASSERT_EQ(monitors.size(), 2u);
  const size_t screen_at = monitors[0].name == "SIDE" ? 1 : 0;
  EXPECT_EQ(monitors[screen_at], (capture::MonitorEntry{0, 0, screen_at, "Morvix Test", 1920, 1080, true}));
  EXPECT_EQ(monitors[1 - screen_at],
            (capture::MonitorEntry{960, 0, 1 - screen_at, "SIDE", 960, 1080, false}));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->x, 960);
  EXPECT_EQ(found->width, 960u);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->x, 0);
  // Back to the server's own name.
  EXPECT_EQ(capture::list_monitors().at(0).name, "screen");
}

// Windows of this process that carry the properties a client may set, mapped under the window
// manager. Each case says what the lists must read of it.
TEST_F(X11Env, WindowFactsFromEachKindOfClient) {
  auto conn = x11::Connection::open();
  ASSERT_TRUE(conn);
  Display* d = conn->get();
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom compound = XInternAtom(d, "COMPOUND_TEXT", False);
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom net_pid = XInternAtom(d, "_NET_WM_PID", False);
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  struct Case {
    const char* name;
    Atom property;  // the title's property and its type; None for none
    Atom encoding;
    std::string title_bytes;
    long pid;          // _NET_WM_PID, 0 for none
    const char* kind;  // _NET_WM_WINDOW_TYPE_..., or nullptr
    const char* flag;  // _NET_WM_STATE_..., or nullptr
    bool iconify;
    bool listed;
    std::optional<std::string> title;  // nullopt: an error
    std::optional<uint32_t> want_pid;  // 0: this process, found through X-Resource
  };
  const uint32_t own = uint32_t(getpid());
  const std::vector<Case> cases = {
      {"utf-8 name", net_name, utf8, "Ünï 标题", 4242, nullptr, nullptr, false, true, "Ünï 标题", 4242},
      {"latin-1 WM_NAME, no pid", XA_WM_NAME, XA_STRING, "caf\xe9", 0, nullptr, nullptr, false, true, "café",
       own},
      {"bad utf-8 WM_NAME", XA_WM_NAME, utf8, "\xff\xfe", 7, nullptr, nullptr, false, true, std::nullopt, 7},
      {"bad utf-8 name", net_name, utf8, "ok\xc3", 7, nullptr, nullptr, false, true, std::nullopt, 7},
      {"compound text", XA_WM_NAME, compound, "plain words", 7, nullptr, nullptr, false, true, "plain words",
       7},
      {"no title", None, None, "", 7, nullptr, nullptr, false, true, "", 7},
      {"dialog", net_name, utf8, "A dialog", 7, "_NET_WM_WINDOW_TYPE_DIALOG", nullptr, false, true,
       "A dialog", 7},
      {"utility", net_name, utf8, "Palette", 7, "_NET_WM_WINDOW_TYPE_UTILITY", nullptr, false, false, "", 7},
      {"skips the taskbar", net_name, utf8, "Hidden helper", 7, nullptr, "_NET_WM_STATE_SKIP_TASKBAR", false,
       false, "", 7},
      {"minimised", net_name, utf8, "Folded away", 7, nullptr, nullptr, true, true, "Folded away", 7},
  };
  std::vector<Window> made;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), int(40 + 30 * i), int(40 + 20 * i), 400, 300, 0,
                                   0, 0x808080);
    if (c.property != None)
      XChangeProperty(d, w, c.property, c.encoding, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(c.title_bytes.data()),
                      int(c.title_bytes.size()));
    if (c.pid != 0)
      XChangeProperty(d, w, net_pid, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&c.pid), 1);
    if (c.kind != nullptr) {
      const long a = long(XInternAtom(d, c.kind, False));
      XChangeProperty(d, w, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&a),
                      1);
    }
    if (c.flag != nullptr) {
      const long a = long(XInternAtom(d, c.flag, False));
      XChangeProperty(d, w, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&a),
                      1);
    }
    XMapWindow(d, w);
    made.push_back(w);
  }
  XSync(d, False);
  auto provider = make_x11_window_provider();
  // Managed: the dialog is listed once the window manager has taken every window in.
  const Window last = made[cases.size() - 1];
  ASSERT_TRUE(morvix::testing::eventually([&] {
    auto ids = provider->enumerate();
    return ids && std::find(ids->begin(), ids->end(), made[6]) != ids->end() &&
           std::find(ids->begin(), ids->end(), last) != ids->end();
  }));
  XIconifyWindow(d, last, DefaultScreen(d));
  XSync(d, False);
  ASSERT_TRUE(morvix::testing::eventually([&] {
    auto m = provider->is_minimized(last);
    return m && *m;
  }));
  // The window manager animates the fold, moving the frame for a while (longer on a loaded
  // machine): the batch and the single questions are compared once it has stayed put.
  ASSERT_TRUE(morvix::testing::eventually([&] {
    auto before = provider->rect(last);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto after = provider->rect(last);
    return before && after && *before == *after;
  }));

  auto facts = provider->describe_windows();
  ASSERT_TRUE(facts) << facts.error().message();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const WindowId id = made[i];
    auto it = std::find_if(facts->begin(), facts->end(), [&](const WindowFacts& f) { return f.id == id; });
    ASSERT_EQ(it != facts->end(), c.listed);
    EXPECT_EQ(provider->is_visible(id), true);
    EXPECT_EQ(provider->is_tool_window(id), !c.listed);
    if (!c.listed) continue;
    // The batch says what the questions about the one window say.
    if (c.title) {
      ASSERT_TRUE(it->title) << it->title.error().message();
      EXPECT_EQ(*it->title, *c.title);
    } else {
      EXPECT_FALSE(it->title);
    }
    EXPECT_EQ(provider->title(id).has_value(), c.title.has_value());
    EXPECT_EQ(it->pid, c.want_pid);
    EXPECT_EQ(provider->process_id(id), c.want_pid);
    ASSERT_TRUE(it->minimized);
    EXPECT_EQ(*it->minimized, c.iconify);
    ASSERT_TRUE(it->rect);
    EXPECT_EQ(provider->rect(id), *it->rect);
    if (!c.iconify) {
      // The frame holds the client area.
      EXPECT_GE(it->rect->width, 400);
      EXPECT_GE(it->rect->height, 300);
    }
  }
  for (Window w : made) XDestroyWindow(d, w);
  XSync(d, False);
}

// The trap answers for the requests made while it lives, whether they have a reply (the server has
// answered them by the time they return) or not (they are only sent), and for no others.
TEST_F(X11Env, ErrorTrapReportsItsOwnRequestsErrorsAndNoOthers) {
  auto conn = x11::Connection::open(nullptr);
  ASSERT_TRUE(conn);
  Display* d = conn->get();
  const Window root = DefaultRootWindow(d);
  const Pixmap no_pixmap = 0x7fffff1;
  const Window no_window = 0x7fffff2;
  auto bad_free = [&] { XFreePixmap(d, no_pixmap); };  // sent only, BadPixmap comes later
  auto bad_look = [&] {
    XWindowAttributes a{};
    EXPECT_EQ(XGetWindowAttributes(d, no_window, &a), 0);  // answered at once with BadWindow
  };
  auto good_look = [&] {
    XWindowAttributes a{};
    EXPECT_NE(XGetWindowAttributes(d, root, &a), 0);
  };
  auto nothing = [] {};
  struct Case {
    const char* name;
    std::function<void()> before, inside;
    bool check_inside;
    int expected;  // what sync_and_check gives, when called
    bool warned;   // an error no trap caught is a warning
  } cases[] = {
      {"an unanswered request's error", nothing, bad_free, true, BadPixmap, false},
      {"an answered request's error", nothing, bad_look, true, BadWindow, false},
      {"an error from before the trap", bad_free, good_look, true, 0, true},
      {"an unanswered error left when the trap ends", nothing, bad_free, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    c.before();
    {
      x11::ErrorTrap trap(d);
      c.inside();
      if (c.check_inside) {
        EXPECT_EQ(trap.sync_and_check(), c.expected);
      }
    }
    {
      // Whatever the trap caught stays with it: the next one sees a clean connection.
      x11::ErrorTrap next(d);
      good_look();
      EXPECT_EQ(next.sync_and_check(), 0);
    }
    XSync(d, False);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("X 错误") != std::string::npos, c.warned) << err;
  }
}

TEST_F(X11Env, ClosedWindowIsAnErrorNotAnExit) {
  auto provider = make_x11_window_provider();
  const WindowId gone = 0x7fffff0;  // no such window
  EXPECT_FALSE(provider->title(gone));
  EXPECT_FALSE(provider->rect(gone));
  EXPECT_FALSE(provider->is_visible(gone));
  EXPECT_EQ(provider->process_id(gone), std::nullopt);
  auto r = capture::window_rect(gone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "读取窗口矩形失败");
  EXPECT_FALSE(grab_window(gone));
}

}  // namespace
}  // namespace morvix::platform
