// The X11 screen capture against a real X server (Xvfb) with windows the tests map and paint.
#include <gtest/gtest.h>

// Xlib defines a Status macro that would hide morvix::Status; it is dropped at once.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
// clang-format on

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "busy_loops.h"
#include "morvix/capture/shared_frame.h"
#include "morvix/common/clock.h"
#include "morvix/common/env.h"
#include "morvix/platform/screen_capture.h"
#include "platform/linux/x11.h"
#include "wait.h"

namespace morvix::platform {
namespace {

using namespace std::chrono_literals;

constexpr unsigned long kRed = 0xd02020, kBlue = 0x2040d0, kGreen = 0x20b040, kGrey = 0x808080,
                        kYellow = 0xe0d020;

// What a test needs to know of one delivered frame.
struct Seen {
  uint32_t width = 0, height = 0;
  uint32_t colour = 0;   // RGB of the top-left pixel
  bool uniform = false;  // every pixel has that colour
  uint64_t at = 0;       // qpc_now() when it arrived
};

class Frames {
 public:
  FrameHandler handler() {
    return [this](const MappedFrame& f) -> morvix::Status {
      Seen s{f.width, f.height, 0, true, qpc_now()};
      uint32_t first = 0;
      if (f.width > 0 && f.height > 0) std::memcpy(&first, f.data, 4);
      s.colour = first & 0xffffff;
      for (uint32_t y = 0; y < f.height && s.uniform; ++y) {
        const uint8_t* row = f.data + y * f.pitch;
        for (uint32_t x = 0; x < f.width; ++x) {
          uint32_t v;
          std::memcpy(&v, row + x * 4, 4);
          if ((v & 0xffffff) != s.colour) {
            s.uniform = false;
            break;
          }
        }
      }
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(s);
      return {};
    };
  }
  std::vector<Seen> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  size_t count() { return all().size(); }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }
  // Waits until some frame satisfies `pred`; false after `limit`.
  bool wait_for(const std::function<bool(const Seen&)>& pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const Seen& s : all())
        if (pred(s)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool wait_for_colour(uint32_t rgb, uint32_t w, uint32_t h) {
    return wait_for(
        [&](const Seen& s) { return s.uniform && s.colour == rgb && s.width == w && s.height == h; });
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

class ScreenCaptureEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env_present("DISPLAY")) GTEST_FAIL() << "DISPLAY is not set (scripts/test-env)";
    auto conn = x11::Connection::open();
    ASSERT_TRUE(conn) << conn.error().message();
    conn_.emplace(std::move(*conn));
    d_ = conn_->get();
  }
  void TearDown() override {
    if (d_ == nullptr) return;
    for (Window w : windows_) XDestroyWindow(d_, w);
    XSync(d_, False);
  }

  // An override-redirect window, so that it sits exactly where it is put with or without a window
  // manager; the server paints its background colour itself.
  Window make_window(int x, int y, unsigned w, unsigned h, unsigned long rgb, bool map = true) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;
    Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    windows_.push_back(win);
    if (map) XMapRaised(d_, win);
    XSync(d_, False);
    return win;
  }
  void paint(Window win, unsigned long rgb) {
    XSetWindowBackground(d_, win, rgb);
    XClearWindow(d_, win);
    XSync(d_, False);
  }
  void destroy(Window win) {
    XDestroyWindow(d_, win);
    std::erase(windows_, win);
    XSync(d_, False);
  }
  std::unique_ptr<ScreenCapture> start(const CaptureItem& item, Frames& frames, bool shm = true) {
    const auto before = morvix::testing::thread_ids();
    auto capture = start_screen_capture(item, frames.handler(), CaptureOptions{shm});
    EXPECT_TRUE(capture) << capture.error().message();
    capture_thread_ = morvix::testing::new_thread(before);
    EXPECT_NE(capture_thread_, 0) << "no capture thread";
    return capture ? std::move(*capture) : nullptr;
  }
  // Waits until the capture has handled all that this connection's requests so far sent it: the
  // second round trip returns only once the server has written out what the first one flushed,
  // and then a capture thread asleep with no grab due has read it all.
  bool settled() {
    XSync(d_, False);
    XSync(d_, False);
    return morvix::testing::eventually([&] { return morvix::testing::parked(capture_thread_); });
  }
  // Waits until the capture thread has ended by itself.
  bool ended() {
    return morvix::testing::eventually([&] { return morvix::testing::thread_gone(capture_thread_); });
  }

  std::optional<x11::Connection> conn_;
  Display* d_ = nullptr;
  std::vector<Window> windows_;
  pid_t capture_thread_ = 0;
};

class ScreenCaptureTransfer : public ScreenCaptureEnv, public ::testing::WithParamInterface<bool> {};

TEST_P(ScreenCaptureTransfer, CoveredWindowYieldsItsOwnPixels) {
  const Window target = make_window(100, 100, 200, 150, kRed);
  Frames frames;
  auto capture = start(CaptureItem::of_window(target), frames, GetParam());
  ASSERT_TRUE(capture);
  ASSERT_TRUE(frames.wait_for_colour(kRed, 200, 150));
  make_window(50, 50, 400, 400, kBlue);  // covers the whole target
  paint(target, kGreen);                 // drawn while covered
  EXPECT_TRUE(frames.wait_for_colour(kGreen, 200, 150));
  ASSERT_TRUE(capture->stop());
  for (const Seen& s : frames.all()) {
    EXPECT_TRUE(s.uniform);
    EXPECT_NE(s.colour, kBlue);
  }
}

TEST_P(ScreenCaptureTransfer, PointerNeverShowsInFrames) {
  const Window flat = make_window(300, 300, 400, 300, kGrey);
  Frames frames;
  auto capture = start(CaptureItem::monitor(300, 300, 400, 300), frames, GetParam());
  ASSERT_TRUE(capture);
  ASSERT_TRUE(frames.wait_for_colour(kGrey, 400, 300));
  const unsigned long colours[] = {kYellow, kGrey, kGreen};
  int i = 0;
  for (auto [x, y] : {std::pair{500, 450}, std::pair{305, 305}, std::pair{690, 590}}) {
    XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
    ASSERT_TRUE(settled());   // whatever the move changed is grabbed before the paint
    paint(flat, colours[i]);  // a change under the pointer forces a new grab
    EXPECT_TRUE(frames.wait_for_colour(colours[i], 400, 300)) << "pointer at " << x << "," << y;
    ++i;
  }
  ASSERT_TRUE(capture->stop());
  for (const Seen& s : frames.all()) EXPECT_TRUE(s.uniform) << "colour " << std::hex << s.colour;
}

INSTANTIATE_TEST_SUITE_P(Transfer, ScreenCaptureTransfer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "shm" : "get_image");
                         });

TEST_F(ScreenCaptureEnv, RegionTakeHandsCroppedFramesThroughTheSharedFrame) {
  make_window(0, 0, 1920, 1080, kGrey);
  make_window(500, 400, 100, 80, kYellow);
  auto shared = std::make_shared<capture::SharedFrame>(capture::CropRect{500, 400, 100, 80});
  auto capture = start_screen_capture(CaptureItem::monitor(0, 0, 1920, 1080), capture::frame_handler(shared));
  ASSERT_TRUE(capture) << capture.error().message();
  std::optional<capture::FrameBuffer> held;
  for (int i = 0; i < 1000 && !shared->take_latest(held); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(held);
  EXPECT_EQ(shared->current_size(), (capture::FrameSize{100, 80}));
  ASSERT_EQ(held->width, 100u);
  ASSERT_EQ(held->height, 80u);
  for (size_t i = 0; i < held->data.size(); i += 4) {
    uint32_t v;
    std::memcpy(&v, &held->data[i], 4);
    ASSERT_EQ(v & 0xffffff, kYellow) << "pixel " << i / 4;
  }
  EXPECT_NE(shared->first_qpc.load(), 0);
  EXPECT_TRUE((*capture)->stop());
}

TEST_F(ScreenCaptureEnv, ResizedWindowGivesFramesOfTheNewSize) {
  const Window win = make_window(200, 200, 200, 100, kGreen);
  Frames frames;
  auto capture = start(CaptureItem::of_window(win), frames);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(frames.wait_for_colour(kGreen, 200, 100));
  XResizeWindow(d_, win, 320, 240);
  XSync(d_, False);
  EXPECT_TRUE(frames.wait_for_colour(kGreen, 320, 240));
  EXPECT_TRUE(capture->stop());
}

TEST_F(ScreenCaptureEnv, WindowBorderIsLeftOut) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = kGreen;
  a.border_pixel = kRed;
  Window win = XCreateWindow(d_, DefaultRootWindow(d_), 250, 250, 90, 70, 6, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel, &a);
  windows_.push_back(win);
  XMapRaised(d_, win);
  XSync(d_, False);
  Frames frames;
  auto capture = start(CaptureItem::of_window(win), frames);
  ASSERT_TRUE(capture);
  EXPECT_TRUE(frames.wait_for_colour(kGreen, 90, 70));
  EXPECT_TRUE(capture->stop());
  for (const Seen& s : frames.all()) EXPECT_TRUE(s.uniform);
}

TEST_F(ScreenCaptureEnv, DestroyedWindowEndsTheCaptureWithAnError) {
  const Window win = make_window(200, 200, 160, 120, kRed);
  Frames frames;
  auto capture = start(CaptureItem::of_window(win), frames);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(frames.wait_for_colour(kRed, 160, 120));
  destroy(win);
  ASSERT_TRUE(ended()) << "the capture went on after its window was destroyed";
  const morvix::Status result = capture->stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "捕获的窗口已关闭");
  EXPECT_FALSE(capture->stop());  // the same final result again
}

TEST_F(ScreenCaptureEnv, UnmappedWindowGivesNothingUntilMapped) {
  const Window win = make_window(400, 100, 120, 90, kBlue, /*map=*/false);
  Frames frames;
  auto capture = start(CaptureItem::of_window(win), frames);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(settled());
  EXPECT_EQ(frames.count(), 0u);
  XMapRaised(d_, win);
  XSync(d_, False);
  ASSERT_TRUE(frames.wait_for_colour(kBlue, 120, 90));
  XUnmapWindow(d_, win);
  ASSERT_TRUE(settled());
  const size_t after_unmap = frames.count();
  paint(win, kRed);
  ASSERT_TRUE(settled());
  EXPECT_EQ(frames.count(), after_unmap);
  EXPECT_TRUE(capture->stop());
}

TEST_F(ScreenCaptureEnv, IdleScreenYieldsOneFrameUntilSomethingChanges) {
  // The left part of the screen as the monitor; changes elsewhere on the root are not its own.
  Frames frames;
  auto capture = start(CaptureItem::monitor(0, 0, 800, 600), frames);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(frames.wait_for([](const Seen& s) { return s.width == 800 && s.height == 600; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(frames.count(), 1u);
  make_window(1200, 700, 100, 100, kYellow);
  ASSERT_TRUE(settled());
  EXPECT_EQ(frames.count(), 1u);
  make_window(100, 100, 100, 100, kYellow);
  EXPECT_TRUE(frames.wait_for([](const Seen& s) { return !s.uniform || s.colour == kYellow; }));
  EXPECT_TRUE(capture->stop());
  EXPECT_EQ(frames.all().front().width, 800u);
}

TEST_F(ScreenCaptureEnv, ContinuousChangesAreGrabbedAtMostOncePerInterval) {
  const Window win = make_window(600, 600, 64, 64, kGrey);
  Frames frames;
  auto capture = start(CaptureItem::of_window(win), frames);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(frames.wait_for_colour(kGrey, 64, 64));
  const uint64_t from = qpc_now();
  for (int i = 0; i < 300; ++i) {
    XSetWindowBackground(d_, win, (i % 2) ? kRed : kGreen);
    XClearWindow(d_, win);
    XFlush(d_);
    std::this_thread::sleep_for(1ms);  // the repaints' own pace: one every millisecond or so
  }
  ASSERT_TRUE(settled());
  EXPECT_TRUE(capture->stop());
  const uint64_t to = qpc_now();
  size_t inside = 0;
  for (const Seen& s : frames.all()) inside += s.at >= from ? 1 : 0;
  // Grabs are due the interval apart: over the stretch at most two more than its whole intervals
  // (the second of them after a grab held up on a busy machine), and one more may have begun
  // before `from`. Without the limit the count would follow the 1 ms repaints.
  EXPECT_LE(inside, (to - from) / kMinFrameIntervalNs + 3);
  EXPECT_GE(inside, 3u);
}

// A region of the root while the rest of the screen changes without pause, beside a busy loop per
// core: every DAMAGE event from outside the region sends the capture back to its wait, and each
// change inside must still reach a frame. An event that lands in Xlib's queue instead of on the
// socket just before that wait would leave the capture deaf for the rest of the take.
TEST_F(ScreenCaptureEnv, RegionKeepsUpWhileTheRestOfTheScreenChangesUnderLoad) {
  const Window inside = make_window(100, 100, 96, 64, kGrey);
  std::atomic<bool> stop{false};
  std::thread noise([&stop] {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    Window w = XCreateWindow(d, DefaultRootWindow(d), 1200, 100, 200, 200, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect, &a);
    XMapRaised(d, w);
    for (unsigned i = 0; !stop.load(); ++i) {
      XSetWindowBackground(d, w, (i % 2) ? kRed : kBlue);
      XClearWindow(d, w);
      if (i % 4 == 0) XSync(d, False);
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, noise};

  morvix::testing::BusyLoops load;
  Frames frames;
  auto capture = start(CaptureItem::monitor(100, 100, 96, 64), frames);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(frames.wait_for_colour(kGrey, 96, 64));
  // The 10 s limit only bounds a failure: a capture that keeps listening answers in milliseconds.
  for (int round = 0; round < 300; ++round) {
    const uint32_t colour = (round % 2) ? kGreen : kYellow;
    paint(inside, colour);
    ASSERT_TRUE(frames.wait_for([&](const Seen& s) { return s.uniform && s.colour == colour; }, 10000ms))
        << "round " << round << ": the change inside the region never reached a frame";
    frames.clear();
  }
  EXPECT_TRUE(capture->stop());
}

TEST_F(ScreenCaptureEnv, ManagedWindowStopsDeliveringWhenMinimised) {
  Atom check = XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, rest = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d_, DefaultRootWindow(d_), check, 0, 1, False, AnyPropertyType, &type, &format, &items,
                     &rest, &data);
  if (data != nullptr) XFree(data);
  if (items == 0) GTEST_FAIL() << "no window manager (scripts/test-env starts openbox)";

  // A window the manager reparents into its frame, as a user's application window is.
  XSetWindowAttributes a{};
  a.background_pixel = kGreen;
  Window win = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 240, 160, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel, &a);
  windows_.push_back(win);
  XMapWindow(d_, win);
  XSync(d_, False);
  XWindowAttributes attrs{};
  for (int i = 0; i < 400 && (XGetWindowAttributes(d_, win, &attrs), attrs.map_state != IsViewable); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(attrs.map_state, IsViewable);
  Frames frames;
  auto capture = start(CaptureItem::of_window(win), frames);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(frames.wait_for_colour(kGreen, 240, 160));
  XIconifyWindow(d_, win, DefaultScreen(d_));
  XSync(d_, False);
  for (int i = 0; i < 400 && (XGetWindowAttributes(d_, win, &attrs), attrs.map_state == IsViewable); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_NE(attrs.map_state, IsViewable);
  ASSERT_TRUE(settled());
  const size_t minimised = frames.count();
  paint(win, kRed);
  ASSERT_TRUE(settled());
  EXPECT_EQ(frames.count(), minimised);
  EXPECT_TRUE(capture->stop());
}

TEST_F(ScreenCaptureEnv, StartFailsWithTheReason) {
  // A window id that no longer names a window.
  const Window gone = make_window(0, 0, 10, 10, kRed);
  destroy(gone);
  char gone_hex[32];
  std::snprintf(gone_hex, sizeof gone_hex, "0x%lx", gone);
  struct Case {
    const char* name;
    CaptureItem item;
    std::string reason;
  };
  const Case cases[] = {
      {"closed window", CaptureItem::of_window(gone), std::string("窗口不存在：") + gone_hex},
      {"no window", CaptureItem::of_window(0), "窗口不存在：0x0"},
      {"empty rectangle", CaptureItem::monitor(0, 0, 0, 100), "捕获区域无效：0x100+0+0"},
      {"off the screen", CaptureItem::monitor(1800, 0, 200, 100), "捕获区域无效：200x100+1800+0"},
      {"negative origin", CaptureItem::monitor(-10, 0, 200, 100), "捕获区域无效：200x100+-10+0"},
  };
  for (const Case& c : cases) {
    Frames frames;
    auto capture = start_screen_capture(c.item, frames.handler());
    ASSERT_FALSE(capture) << c.name;
    EXPECT_EQ(capture.error().message(), "启动捕获失败: " + c.reason) << c.name;
    EXPECT_EQ(frames.count(), 0u);
  }
}

TEST_F(ScreenCaptureEnv, StartFailsWithoutADisplay) {
  const std::string saved = *env_var("DISPLAY");
  setenv("DISPLAY", ":65000", 1);
  Frames frames;
  auto capture = start_screen_capture(CaptureItem::monitor(0, 0, 100, 100), frames.handler());
  setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().message(), "启动捕获失败: 无法连接 X 服务器 :65000");
}

TEST_F(ScreenCaptureEnv, HandlerErrorEndsTheCaptureAndStopReturnsIt) {
  const Window win = make_window(700, 100, 50, 50, kGreen);
  std::atomic<int> calls{0};
  // The capture thread may fail its first frame and end before start returns here, so it is
  // known by the handler's own thread, not looked for among the running ones.
  std::atomic<pid_t> handler_thread{0};
  const auto before = morvix::testing::thread_ids();
  auto capture = start_screen_capture(CaptureItem::of_window(win), [&](const MappedFrame&) -> morvix::Status {
    handler_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    ++calls;
    return fail("编码器已满");
  });
  ASSERT_TRUE(capture);
  ASSERT_TRUE(morvix::testing::eventually([&] { return calls.load() > 0; })) << "no frame was handled";
  capture_thread_ = handler_thread.load();
  ASSERT_FALSE(std::binary_search(before.begin(), before.end(), capture_thread_));
  ASSERT_TRUE(ended()) << "the capture went on after its handler failed";
  paint(win, kRed);
  EXPECT_EQ(calls.load(), 1);
  const morvix::Status result = (*capture)->stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "编码器已满");
}

}  // namespace
}  // namespace morvix::platform
