// Cost of one captured frame (grab from the X server + copy into the hand-off buffer) at the
// usual screen sizes, with and without a region crop, against a plain memcpy of the same bytes.
// Needs a display (run under scripts/test-env or with DISPLAY set); the sources are redirected
// windows, so sizes larger than the screen work too.
#include <benchmark/benchmark.h>

// Xlib defines a Status macro that would hide morvix::Status; it is dropped at once.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#undef Status
// clang-format on

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "morvix/capture/shared_frame.h"
#include "platform/linux/x11.h"
#include "platform/linux/x11_grab.h"

namespace {

using morvix::capture::CropRect;
using morvix::capture::FrameBuffer;
using morvix::capture::SharedFrame;
namespace x11 = morvix::platform::x11;

constexpr double kFrameIntervalMs = 1000.0 / 60.0;

struct Size {
  uint32_t w, h;
};
constexpr Size kSizes[] = {{1280, 720}, {1920, 1080}, {2560, 1440}};

Display* display() {
  static std::optional<x11::Connection> conn = [] {
    auto c = x11::Connection::open();
    return c ? std::optional<x11::Connection>(std::move(*c)) : std::nullopt;
  }();
  return conn ? conn->get() : nullptr;
}

// A redirected window of w x h holding a non-uniform picture, grabbed through its pixmap.
struct Source {
  Window window = 0;
  Pixmap pixmap = 0;
  ~Source() {
    XFreePixmap(display(), pixmap);
    XDestroyWindow(display(), window);
    XSync(display(), False);
  }
};

void make_source(Source& source, uint32_t w, uint32_t h) {
  Display* d = display();
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0x336699;
  Window win = XCreateWindow(d, DefaultRootWindow(d), 0, 0, w, h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XCompositeRedirectWindow(d, win, CompositeRedirectAutomatic);
  XMapWindow(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);
  for (uint32_t y = 0; y < h; y += 40) {
    XSetForeground(d, gc, 0x10000u * (y % 256) + 0x80u);
    XFillRectangle(d, win, gc, 0, static_cast<int>(y), w, 20);
  }
  XFreeGC(d, gc);
  XSync(d, False);
  source.window = win;
  source.pixmap = XCompositeNameWindowPixmap(d, win);
  XSync(d, False);
}

void report(benchmark::State& state, double total_ns) {
  const double ms = total_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ms_per_frame"] = ms;
  state.counters["share_of_16.7ms"] = ms / kFrameIntervalMs;
}

// Grab + copy, the frame handler's whole work, with the consumer giving buffers back so that
// nothing is allocated in the steady state.
void BM_GrabAndCopy(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  const bool crop = state.range(1) != 0;
  const bool shm = state.range(2) != 0;
  if (display() == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  Source source;
  make_source(source, s.w, s.h);
  auto grabber = x11::ImageGrabber::create(display(), DefaultDepth(display(), DefaultScreen(display())), shm);
  if (!grabber) {
    state.SkipWithError(grabber.error().message().c_str());
    return;
  }
  // A region of three quarters of each side, off the origin: every row is copied on its own.
  SharedFrame shared(
      crop ? std::optional<CropRect>(CropRect{static_cast<int32_t>(s.w / 8), static_cast<int32_t>(s.h / 8),
                                              s.w * 3 / 4, s.h * 3 / 4})
           : std::nullopt);
  std::optional<FrameBuffer> held;
  // Two rounds before timing: both circulating buffers and the segment are touched once.
  for (int i = 0; i < 2; ++i) {
    auto frame = grabber->grab(source.pixmap, 0, 0, s.w, s.h);
    if (!frame || !morvix::capture::on_frame_arrived(shared, *frame)) {
      state.SkipWithError("warm-up grab failed");
      return;
    }
    shared.take_latest(held);
  }
  double total_ns = 0;
  double grab_ns = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto frame = grabber->grab(source.pixmap, 0, 0, s.w, s.h);
    const auto t1 = std::chrono::steady_clock::now();
    grab_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    if (!frame) {
      state.SkipWithError(frame.error().message().c_str());
      break;
    }
    if (!morvix::capture::on_frame_arrived(shared, *frame)) {
      state.SkipWithError("frame handler failed");
      break;
    }
    shared.take_latest(held);
    total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(held->data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.w * s.h * 4);
  state.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h) + (crop ? " crop" : "") +
                 (shm ? " shm" : " XGetImage"));
  report(state, total_ns);
  state.counters["grab_ms"] = grab_ns / 1e6 / static_cast<double>(state.iterations());
}

// The limit to compare with: copying the frame's bytes once in memory.
void BM_Memcpy(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  const size_t bytes = size_t{s.w} * s.h * 4;
  std::vector<uint8_t> from(bytes, 0x5a), to(bytes);
  double total_ns = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
    total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h));
  report(state, total_ns);
}

BENCHMARK(BM_GrabAndCopy)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {1}})
    ->ArgsProduct({{1}, {0}, {0}})
    ->ArgNames({"size", "crop", "shm"})
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->DenseRange(0, 2)->ArgName("size")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
