// Still grabs and their encoding. Peers in the same process: plain XGetImage against our shared
// memory grab, and libjpeg on an already small image against our scale-and-encode.
// Run the grab benchmarks inside scripts/test-env (they skip without DISPLAY).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "morvix/platform/windows.h"
#include "morvix/screenshot.h"
#include "platform/linux/x11.h"
// X headers last: Xlib defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace morvix;

screenshot::RgbaImage card(uint32_t w, uint32_t h) {
  screenshot::RgbaImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = uint8_t(128 + 100 * std::sin(double(x + y) / 9.0));
      p[3] = 255;
    }
  return img;
}

void BM_StillScaleAndEncode(benchmark::State& state) {
  const auto img = card(uint32_t(state.range(0)), uint32_t(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(screenshot::encode_jpeg(img, 1280));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StillScaleAndEncode)
    ->Args({2560, 1440})
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond);

void BM_StillResizeOnly(benchmark::State& state) {
  const auto img = card(uint32_t(state.range(0)), uint32_t(state.range(1)));
  std::vector<uint8_t> rgb(size_t(img.width) * img.height * 3);
  for (auto _ : state)
    benchmark::DoNotOptimize(screenshot::resize_triangle(rgb.data(), img.width, img.height, 3, 1280,
                                                         uint32_t(uint64_t(img.height) * 1280 / img.width)));
}
BENCHMARK(BM_StillResizeOnly)->Args({2560, 1440})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_GrabRootShm(benchmark::State& state) {
  auto grabber = platform::make_x11_still_grabber();
  if (!grabber) {
    state.SkipWithError("no DISPLAY");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*grabber)->root_rect(0, 0, 1920, 1080));
}
BENCHMARK(BM_GrabRootShm)->Unit(benchmark::kMillisecond);

void BM_PeerXGetImage(benchmark::State& state) {
  auto conn = platform::x11::Connection::open();
  if (!conn) {
    state.SkipWithError("no DISPLAY");
    return;
  }
  Display* d = conn->get();
  for (auto _ : state) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, 1920, 1080, AllPlanes, ZPixmap);
    benchmark::DoNotOptimize(img);
    if (img) XDestroyImage(img);
  }
}
BENCHMARK(BM_PeerXGetImage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
