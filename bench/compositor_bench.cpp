// Per-frame cost of the export compositor's row passes, next to a plain copy of one canvas (the
// floor: every frame starts with one). Canvas sizes are the two largest presets; the source is a
// 1920 x 1080 recording, the camera 1280 x 720 in the overlay box.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <random>
#include <vector>

#include "morvix/render/layout.h"
#include "morvix/render/pixels.h"

namespace {

using namespace morvix::render;

constexpr uint32_t kSw = 1920, kSh = 1080;
constexpr uint32_t kCamW = 1280, kCamH = 720;

std::vector<uint8_t> noise(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(1);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct Scene {
  CanvasLayout canvas;
  CamGeom cam;
  std::vector<uint8_t> background, frame, source, camera, screen_layer, cam_layer;
  Mask screen_mask, cam_mask;
  std::vector<float> screen_shadow, cam_shadow;
  ScreenTaps taps;

  Scene(uint32_t W, uint32_t H) {
    canvas = canvas_layout(W, H, 0.03, kSw, kSh, CamLayout::overlay);
    cam = build_cam_geom(canvas, kCamW, kCamH, CamLayout::overlay, false);
    background.resize(size_t{canvas.W} * canvas.H * 4);
    fill_gradient_rows(background, canvas.W, canvas.H, {11, 18, 32}, {27, 39, 64});
    frame = background;
    source = noise(size_t{kSw} * kSh * 4);
    camera = noise(size_t{kCamW} * kCamH * 4);
    screen_layer.assign(canvas.rw * kSh * 4, 0);
    cam_layer.assign(cam.w * cam.crop_h * 4, 0);
    screen_mask = rounded_mask(canvas.rw, canvas.rh, 16);
    cam_mask = rounded_mask(cam.w, cam.h, cam.radius);
    screen_shadow = shadow_map(canvas.W, canvas.H, canvas.x0, canvas.y0, screen_mask, 34, 14);
    cam_shadow = shadow_map(canvas.W, canvas.H, cam.x, cam.y, cam_mask, 34, 14);
  }
};

void set_counters(benchmark::State& state, const Scene& s) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.frame.size()));
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The floor: one canvas copied, as every frame begins.
void BM_CanvasCopy(benchmark::State& state) {
  Scene s(state.range(0), state.range(1));
  for (auto _ : state) {
    std::memcpy(s.frame.data(), s.background.data(), s.frame.size());
    benchmark::ClobberMemory();
  }
  set_counters(state, s);
}

// One whole screen frame: copy, shadow, taps, both passes; zoom given in tenths.
void screen_frame(Scene& s, double zoom) {
  copy_rows(s.frame, s.background, size_t{s.canvas.W} * 4);  // as the export starts each frame
  apply_shadow_rows(s.frame, s.canvas.W, s.screen_shadow, 0.3f);
  screen_taps(s.canvas, kSw, kSh, 700, 400, zoom, false, s.taps);
  resample_screen_rows(s.source, kSw, s.screen_layer, s.taps.x, s.taps.band_first, s.taps.band_last);
  place_screen_rows(s.screen_layer, s.taps.y, s.screen_mask, s.frame, s.canvas.x0, s.canvas.y0, s.canvas.W,
                    s.canvas.H);
  benchmark::ClobberMemory();
}

// Args: canvas W, H, zoom in tenths, threads (0: all), plain code (1) or vector code (0).
void BM_ScreenFrame(benchmark::State& state) {
  Scene s(state.range(0), state.range(1));
  const double zoom = static_cast<double>(state.range(2)) / 10.0;
  const int threads = static_cast<int>(state.range(3));
  force_scalar_pixels(state.range(4) != 0);
  tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);
  for (auto _ : state) arena.execute([&] { screen_frame(s, zoom); });
  force_scalar_pixels(false);
  set_counters(state, s);
}

void BM_Shadow(benchmark::State& state) {
  Scene s(state.range(0), state.range(1));
  for (auto _ : state) {
    apply_shadow_rows(s.frame, s.canvas.W, s.screen_shadow, 0.3f);
    benchmark::ClobberMemory();
  }
  set_counters(state, s);
}

void BM_ScreenTaps(benchmark::State& state) {
  Scene s(state.range(0), state.range(1));
  for (auto _ : state) {
    screen_taps(s.canvas, kSw, kSh, 700, 400, 1.0, false, s.taps);
    benchmark::DoNotOptimize(s.taps.x.data());
  }
  set_counters(state, s);
}

void BM_ScreenHorizontal(benchmark::State& state) {
  Scene s(state.range(0), state.range(1));
  screen_taps(s.canvas, kSw, kSh, 960, 540, 1.0, false, s.taps);
  for (auto _ : state) {
    resample_screen_rows(s.source, kSw, s.screen_layer, s.taps.x, s.taps.band_first, s.taps.band_last);
    benchmark::ClobberMemory();
  }
  set_counters(state, s);
}

void BM_ScreenVertical(benchmark::State& state) {
  Scene s(state.range(0), state.range(1));
  screen_taps(s.canvas, kSw, kSh, 960, 540, 1.0, false, s.taps);
  resample_screen_rows(s.source, kSw, s.screen_layer, s.taps.x, s.taps.band_first, s.taps.band_last);
  for (auto _ : state) {
    place_screen_rows(s.screen_layer, s.taps.y, s.screen_mask, s.frame, s.canvas.x0, s.canvas.y0, s.canvas.W,
                      s.canvas.H);
    benchmark::ClobberMemory();
  }
  set_counters(state, s);
}

// The screen made straight in I420 from an I420 source (the export's way for every take): both
// passes over the three planes, one thread; plain code (1) or vector code (0).
void BM_I420Screen(benchmark::State& state) {
  Scene s(state.range(0), state.range(1));
  screen_taps(s.canvas, kSw, kSh, 960, 540, 1.0, false, s.taps);
  I420Screen t;
  const uint32_t first = (s.canvas.y0 + 1) & ~1u, last = (s.canvas.y0 + s.canvas.rh) & ~1u;
  if (!i420_screen_taps(s.canvas, s.taps, kSw, kSh, first, last, t)) {
    state.SkipWithError("no I420 tables");
    return;
  }
  const std::vector<uint8_t> src = noise(size_t{kSw} * kSh * 3 / 2);
  const uint64_t pw = t.c_last - t.c_first;
  std::vector<uint8_t> y(t.yx.size() * kSh), u(pw * (kSh / 2)), v(pw * (kSh / 2));
  std::vector<uint8_t> i420(size_t{s.canvas.W} * s.canvas.H * 3 / 2);
  force_scalar_pixels(state.range(2) != 0);
  tbb::task_arena arena(1);
  for (auto _ : state) {
    arena.execute([&] {
      make_i420_screen(t, src, kSw, kSh, {y, u, v});
      place_i420_screen(t, {y, u, v}, kSh, i420, s.canvas.W, s.canvas.H, s.canvas.x0, first, last);
    });
    benchmark::ClobberMemory();
  }
  force_scalar_pixels(false);
  set_counters(state, s);
}

// The overlay camera on top of a frame: its shadow and both camera passes.
void BM_CameraOverlay(benchmark::State& state) {
  Scene s(state.range(0), state.range(1));
  for (auto _ : state) {
    apply_shadow_rows(s.frame, s.canvas.W, s.cam_shadow, 0.3f);
    resample_camera_rows(s.camera, kCamW, s.cam.crop_y, s.cam_layer, s.cam.taps_x);
    place_camera_rows(s.cam_layer, s.cam.w, s.cam.taps_y, &s.cam_mask, s.frame, s.cam.x, s.cam.y, s.canvas.W,
                      s.canvas.H, false);
    benchmark::ClobberMemory();
  }
  set_counters(state, s);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({2560, 1440})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CanvasCopy)->Apply(sizes);
// Each canvas of the presets, whole screen frames on all threads, on two and on one; the plain
// code beside the vector code on one thread gives the vector unit's share.
void frames(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{1280, 720}, {1920, 1080}, {2560, 1440}, {1080, 1920}}) {
    for (int threads : {0, 2, 1}) b->Args({w, h, 10, threads, 0});
    b->Args({w, h, 10, 1, 1});
  }
  b->Args({2560, 1440, 24, 0, 0});
  b->ArgNames({"W", "H", "zoom10", "threads", "plain"})->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ScreenFrame)->Apply(frames);
BENCHMARK(BM_Shadow)->Apply(sizes);
BENCHMARK(BM_ScreenTaps)->Apply(sizes);
BENCHMARK(BM_ScreenHorizontal)->Apply(sizes);
BENCHMARK(BM_ScreenVertical)->Apply(sizes);
BENCHMARK(BM_CameraOverlay)->Apply(sizes);
BENCHMARK(BM_I420Screen)->Args({1280, 720, 0})->Args({1920, 1080, 0})->Args({1920, 1080, 1})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
