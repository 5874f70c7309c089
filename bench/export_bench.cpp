// The export renderer against its peer: ffmpeg alone scaling and padding the same take onto the same
// canvas with the same encoder. The renderer also draws the gradient, shadow, rounded mask, zoom,
// cursor and ripples, so the ratio is what that composition costs over the plainest export.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "morvix/common.h"
#include "morvix/process.h"
#include "morvix/render/export.h"
#include "morvix/render/layout.h"
#include "morvix/timeline/events.h"

namespace {

namespace fs = std::filesystem;
using namespace morvix;

constexpr uint32_t kSw = 1920, kSh = 1080;  // the take
constexpr uint32_t kW = 1280, kH = 720;     // the slack preset's canvas
constexpr int kFrames = 120;
const std::string kFfmpeg = "/usr/bin/ffmpeg";

double g_render_seconds = 0, g_peer_seconds = 0;

std::string dec(uint64_t v) { return std::to_string(v); }

const fs::path& work_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/morvix-export-bench-XXXXXX";
    return fs::path(::mkdtemp(tmpl));
  }();
  return dir;
}

// Two seconds of a moving test picture with a cursor path and three presses.
const fs::path& take() {
  static const fs::path p = [] {
    const fs::path video = work_dir() / "capture.mp4";
    process::run(
        {.argv = {kFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc2=s=" + dec(kSw) + "x" + dec(kSh) + ":r=60", "-frames:v", dec(kFrames), "-c:v",
                  "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video.string()}});
    EventsDoc doc;
    doc.frame = {kSw, kSh};
    doc.window = {0, 0, kSw, kSh};
    for (int i = 0; i <= 180; ++i)  // last sample at 1.5 s: 2 s of source doc.samples.push_back({i / 120.0,
                                    // 200 + i * 5, 150 + i * 3});
      for (double t : {0.3, 0.6, 1.2}) {
        doc.clicks.push_back({t, 800, 500, "left", true});
        doc.clicks.push_back({t + 0.08, 800, 500, "left", false});
      }
    (void)write_file_atomic(side_file(video, ".events.json"), write_events_doc(doc));
    return video;
  }();
  return p;
}

double seconds_per_run(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
}

void BM_RenderExport(benchmark::State& state) {
  render::RenderConfig cfg;
  cfg.ffmpeg = kFfmpeg;
  cfg.canvas_w = kW;
  cfg.canvas_h = kH;
  cfg.encoder = capture::EncoderKind::Libx264;
  cfg.with_audio = false;
  const fs::path src = take();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = render::render_export(src, side_file(src, ".events.json"), work_dir() / "export_slack.mp4", cfg);
    if (!r || r->frames != kFrames) {
      state.SkipWithError(r ? "wrong frame count" : r.error().full().c_str());
      return;
    }
  }
  g_render_seconds = seconds_per_run(state, start);
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_FfmpegScalePad(benchmark::State& state) {
  const render::CanvasLayout c = render::canvas_layout(kW, kH, 0.03, kSw, kSh, std::nullopt);
  const std::string vf = "scale=" + dec(c.rw) + ":" + dec(c.rh) + ",pad=" + dec(kW) + ":" + dec(kH) + ":" +
                         dec(c.x0) + ":" + dec(c.y0) + ":color=0x0b1220";
  const std::vector<std::string> argv = {kFfmpeg,
                                         "-y",
                                         "-v",
                                         "error",
                                         "-i",
                                         take().string(),
                                         "-vf",
                                         vf,
                                         "-c:v",
                                         "libx264",
                                         "-preset",
                                         "veryfast",
                                         "-crf",
                                         "18",
                                         "-pix_fmt",
                                         "yuv420p",
                                         "-movflags",
                                         "+faststart",
                                         (work_dir() / "peer.mp4").string()};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = process::run({.argv = argv, .err = process::Stdio::Pipe});
    if (!r || !r->status.success()) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
  g_peer_seconds = seconds_per_run(state, start);
  state.SetItemsProcessed(state.iterations() * kFrames);
}

BENCHMARK(BM_RenderExport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FfmpegScalePad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::string fixed3(double v) {
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3).ptr;
  return std::string(buf, end);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_render_seconds > 0 && g_peer_seconds > 0) {
    std::printf(
        "export frames/s %s, ffmpeg scale+pad frames/s %s, render / peer time %s (%ux%u take, %ux%u "
        "canvas, %d frames, libx264)\n",
        fixed3(kFrames / g_render_seconds).c_str(), fixed3(kFrames / g_peer_seconds).c_str(),
        fixed3(g_render_seconds / g_peer_seconds).c_str(), kSw, kSh, kW, kH, kFrames);
  }
  fs::remove_all(work_dir());
  return 0;
}
