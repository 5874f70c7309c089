// Capture exclusion against the real X server and window manager: a framed window of this
// process's own connection is excluded, windows of a second connection (another client) lie under
// and over it, and the stills and the monitor capture show what lies beneath ours.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "morvix/platform/capture_exclusion.h"
#include "morvix/platform/screen_capture.h"
#include "morvix/platform/windows.h"
#include "platform/linux/x11.h"
#include "window_holder.h"
#undef Status

namespace morvix::platform {
namespace {

constexpr uint32_t kOurs = 0x2040ff, kUnder = 0x20c040, kUnderBlink = 0xe0e020, kOver = 0xff2020;

// A window of the given connection; `managed` ones get the window manager's frame.
Window map_window(Display* d, int x, int y, unsigned w, unsigned h, uint32_t rgb, bool managed) {
  XSetWindowAttributes a{};
  a.background_pixel = rgb;
  a.override_redirect = managed ? False : True;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x, hints.y = y, hints.width = int(w), hints.height = int(h);
  XSetWMNormalHints(d, win, &hints);
  XSelectInput(d, win, StructureNotifyMask);
  XMapWindow(d, win);
  XEvent ev;
  do XWindowEvent(d, win, StructureNotifyMask, &ev);
  while (ev.type != MapNotify);
  XSync(d, False);
  return win;
}

uint32_t pixel(const BgraImage& img, int x, int y) {
  const uint8_t* p = img.pixels.data() + (size_t(y) * img.width + size_t(x)) * 4;
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

class ExclusionEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVIX_REQUIRE_DISPLAY();
    x11::install_error_handlers();
    ours_ = XOpenDisplay(nullptr);
    theirs_ = XOpenDisplay(nullptr);
    ASSERT_TRUE(ours_ && theirs_);
    // Bottom to top: theirs under, ours, both framed; theirs over one corner of ours.
    under_ = map_window(theirs_, 100, 100, 1000, 800, kUnder, true);
    square_ = map_window(theirs_, 400, 300, 100, 100, kUnder, true);
    main_ = map_window(ours_, 200, 150, 800, 600, kOurs, true);
    over_ = map_window(theirs_, 700, 500, 200, 150, kOver, false);
    XRaiseWindow(theirs_, over_);
    XSync(theirs_, False);
    // Until the window manager has framed the managed three and the root shows all four stacked.
    ASSERT_TRUE(morvix::testing::eventually([&] {
      for (auto [d, w] : {std::pair{theirs_, under_}, {theirs_, square_}, {ours_, main_}})
        if (!framed(d, w)) return false;
      auto root = grab_root_rect(0, 0, 1920, 1080);
      return root && pixel(*root, 800, 300) == kOurs && pixel(*root, 800, 560) == kOver &&
             pixel(*root, 150, 800) == kUnder && pixel(*root, 500, 155) != kUnder;
    }));
  }
  // The window manager has put it into a frame of its own.
  static bool framed(Display* d, Window w) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    return parent != root;
  }
  void TearDown() override {
    if (ours_) XCloseDisplay(ours_);
    if (theirs_) XCloseDisplay(theirs_);
  }
  // Only the square changes: it lies wholly under ours, so the root sees nothing of it.
  void paint_square(uint32_t rgb) {
    XSetWindowBackground(theirs_, square_, rgb);
    XClearWindow(theirs_, square_);
    XSync(theirs_, False);
  }

  Display* ours_ = nullptr;
  Display* theirs_ = nullptr;
  Window under_ = 0, square_ = 0, main_ = 0, over_ = 0;
};

TEST_F(ExclusionEnv, StillsShowWhatLiesBeneathOurWindowAndWhatLiesAboveIt) {
  struct Point {
    const char* where;
    int x, y;
    uint32_t before, after;
  };
  const Point points[] = {
      {"our window", 800, 300, kOurs, kUnder},
      {"the window above ours", 800, 560, kOver, kOver},
      {"theirs beside ours", 150, 800, kUnder, kUnder},
  };
  auto before = grab_root_rect(0, 0, 1920, 1080);
  ASSERT_TRUE(before);
  ASSERT_TRUE(exclude_from_capture(main_));
  EXPECT_TRUE(capture_exclusion_on());
  // A region still that starts inside our window.
  auto after = grab_root_rect(0, 0, 1920, 1080);
  auto part = grab_root_rect(300, 200, 200, 100);
  ASSERT_TRUE(after && part);
  for (const Point& p : points) {
    SCOPED_TRACE(p.where);
    EXPECT_EQ(pixel(*before, p.x, p.y), p.before);
    EXPECT_EQ(pixel(*after, p.x, p.y), p.after);
  }
  EXPECT_EQ(pixel(*part, 0, 0), kUnder);
  EXPECT_EQ(pixel(*part, 199, 99), kUnder);
  // The frame the window manager drew round ours (its title bar) is ours too.
  EXPECT_NE(pixel(*before, 500, 155), kUnder);
  EXPECT_EQ(pixel(*after, 500, 155), kUnder);
}

TEST_F(ExclusionEnv, CaptureFollowsChangesUnderOurWindowAndNeverShowsIt) {
  ASSERT_TRUE(exclude_from_capture(main_));
  std::mutex m;
  std::set<uint32_t> seen;
  uint32_t last = 0;
  auto capture =
      start_screen_capture(CaptureItem::monitor(0, 0, 1920, 1080), [&](const MappedFrame& f) -> Status {
        const uint8_t* p = f.data + size_t(370) * f.pitch + size_t(450) * 4;
        std::lock_guard<std::mutex> lock(m);
        last = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        seen.insert(last);
        return {};
      });
  ASSERT_TRUE(capture) << capture.error().message();
  // Each change reaches a frame before the next.
  for (int i = 0; i < 8; ++i) {
    const uint32_t colour = i % 2 == 0 ? kUnderBlink : kUnder;
    paint_square(colour);
    EXPECT_TRUE(morvix::testing::eventually([&] {
      std::lock_guard<std::mutex> lock(m);
      return last == colour;
    }));
  }
  paint_square(kUnderBlink);
  // Whatever the load, the last change reaches a frame.
  EXPECT_TRUE(morvix::testing::eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return last == kUnderBlink;
  }));
  ASSERT_TRUE((*capture)->stop());
  std::lock_guard<std::mutex> lock(m);
  EXPECT_TRUE(seen.contains(kUnder));
  EXPECT_TRUE(seen.contains(kUnderBlink));
  EXPECT_FALSE(seen.contains(kOurs));
}

}  // namespace
}  // namespace morvix::platform
