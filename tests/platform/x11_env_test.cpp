#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "morvix/capture/lists.h"
#include "morvix/capture/targets.h"
#include "morvix/input.h"
#include "morvix/platform/display.h"
#include "morvix/platform/windows.h"
#include "morvix/platform/x11.h"
// X headers last: Xlib defines Status as a macro.
#include <X11/extensions/Xrandr.h>

#include "windows_helpers.h"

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

TEST_F(X11Env, SamplerRecordsTheRealPointer) {
  input::InputSampler sampler = input::start_sampler();
  ASSERT_EQ(std::system("xdotool mousemove 300 200 mousedown 3"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
