// A monitor frame with our own window kept out of it, against the plain grab of the same screen
// in the same run: a 1920x1080 screen, ten windows of another client, ours 1440x900 on top.
// Run inside scripts/test-env (skips without DISPLAY), e.g. `taskset -c 0,1 build/bench/exclusion_bench`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "morvix/platform/capture_exclusion.h"
#include "platform/linux/x11.h"
#include "platform/linux/x11_exclusion.h"
#include "platform/linux/x11_grab.h"
// X headers last: Xlib defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

using namespace morvix::platform;

struct Desk {
  Display* ours = nullptr;
  Display* theirs = nullptr;
  bool ok = false;

  Desk() {
    if (std::getenv("DISPLAY") == nullptr) return;
    x11::install_error_handlers();
    ours = XOpenDisplay(nullptr);
    theirs = XOpenDisplay(nullptr);
    if (!ours || !theirs) return;
    for (int i = 0; i < 10; ++i) {
      int w = i == 0 ? 1920 : 300 + 90 * i, h = i == 0 ? 1080 : 200 + 60 * i;
      map(theirs, i == 0 ? 0 : 40 * i, i == 0 ? 0 : 30 * i, w, h, 0x203040 + 0x101010 * uint32_t(i));
    }
    Window main = map(ours, 240, 90, 1440, 900, 0x2040ff);
    ok = static_cast<bool>(exclude_from_capture(main));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  static Window map(Display* d, int x, int y, int w, int h, uint32_t rgb) {
    Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, unsigned(w), unsigned(h), 0, 0, rgb);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x, hints.y = y, hints.width = w, hints.height = h;
    XSetWMNormalHints(d, win, &hints);
    XMapWindow(d, win);
    XSync(d, False);
    return win;
  }
};

Desk& desk() {
  static Desk* d = new Desk();
  return *d;
}

void grab(benchmark::State& state, bool composed) {
  Desk& k = desk();
  if (!k.ok) {
    state.SkipWithError("needs an X server (scripts/test-env)");
    return;
  }
  Display* d = XOpenDisplay(nullptr);
  {
    auto grabber = x11::ImageGrabber::create(d, DefaultDepth(d, DefaultScreen(d)), true);
    x11::ExclusionPatch patch(d);
    for (auto _ : state) {
      auto frame = grabber->grab(DefaultRootWindow(d), 0, 0, 1920, 1080);
      if (composed)
        benchmark::DoNotOptimize(
            patch.apply(const_cast<uint8_t*>(frame->data), frame->pitch, 0, 0, 1920, 1080));
      benchmark::DoNotOptimize(frame->data[0]);
    }
  }
  XCloseDisplay(d);
}

void BM_PlainGrab1080p(benchmark::State& state) { grab(state, false); }
void BM_ComposedGrab1080p(benchmark::State& state) { grab(state, true); }
BENCHMARK(BM_PlainGrab1080p)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ComposedGrab1080p)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
