// The export end to end, per preset canvas, on a generated 10 s 1080p60 take with cursor, clicks and
// sound, beside its peers in the same run:
//   encoder alone  the same encoder fed the same number of canvas frames from memory: the limit;
//   dec+enc        our result decoded and encoded again: the limit for these very pictures;
//   filtergraph    ffmpeg scaling the take, rounding it with an alpha mask, laying it on a gradient
//                  canvas, same encoder: what a user would script instead.
// Also the compositing alone: ours (frames composed, nothing encoded) against the filtergraph's
// filters alone (its output thrown away with -f null).
#include <libyuv/convert.h>
#include <stdlib.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "morvix/common.h"
#include "morvix/media/encoder.h"
#include "morvix/process.h"
#include "morvix/render/export.h"
#include "morvix/render/layout.h"
#include "morvix/render/pixels.h"
#include "morvix/timeline/events.h"

namespace {

namespace fs = std::filesystem;
using namespace morvix;
using Steady = std::chrono::steady_clock;

constexpr uint32_t kSw = 1920, kSh = 1080;
constexpr int kSeconds = 10;
constexpr int kFps = 60;
constexpr int kFrames = kSeconds * kFps;
const std::string kFfmpeg = "/usr/bin/ffmpeg";

std::string dec(uint64_t v) { return std::to_string(v); }
std::string fixed(double v, int digits = 2) { return morvix::fixed_decimals(v, digits); }
double since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

fs::path work_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/morvix-export-bench-XXXXXX";
    return fs::path(::mkdtemp(tmpl));
  }();
  return dir;
}

bool run_ok(const std::vector<std::string>& argv) {
  auto r = process::run({.argv = argv, .err = process::Stdio::Pipe});
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "failed: %s\n%s\n", argv.front().c_str(),
                 r ? r->err.c_str() : r.error().full().c_str());
    return false;
  }
  return true;
}

// The take: a moving test picture with a tone, a cursor sample every 1/120 s and a press every 2 s.
fs::path make_take() {
  const fs::path video = work_dir() / "capture.mp4";
  if (!run_ok(
          {kFfmpeg,     "-v",
           "error",     "-y",
           "-f",        "lavfi",
           "-i",        "testsrc2=s=" + dec(kSw) + "x" + dec(kSh) + ":r=" + dec(kFps) + ":d=" + dec(kSeconds),
           "-f",        "lavfi",
           "-i",        "sine=f=440:d=" + dec(kSeconds),
           "-c:v",      "libx264",
           "-preset",   "ultrafast",
           "-pix_fmt",  "yuv420p",
           "-c:a",      "aac",
           "-shortest", video.string()}))
    std::exit(1);
  EventsDoc doc;
  doc.frame = {kSw, kSh};
  doc.window = {0, 0, kSw, kSh};
  for (int i = 0; i <= kSeconds * 120; ++i)
    doc.samples.push_back({i / 120.0, 200 + i, static_cast<int32_t>(150 + i * 0.6)});
  for (int s = 1; s < kSeconds; s += 2) {
    doc.clicks.push_back({double(s), 900, 500, "left", true});
    doc.clicks.push_back({s + 0.08, 900, 500, "left", false});
  }
  (void)write_file_atomic(side_file(video, ".events.json"), write_events_doc(doc));
  return video;
}

std::vector<std::string> x264_args() {
  return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p"};
}

// The encoder alone: kFrames canvas frames written from memory through the export's encoder.
double encoder_alone(uint32_t W, uint32_t H) {
  std::vector<uint8_t> bgra(size_t{W} * H * 4);
  render::fill_gradient_rows(bgra, W, H, {11, 18, 32}, {27, 39, 64});
  // I420 made before the clock starts, as the export hands its encoder: the encoder's own limit.
  std::vector<uint8_t> frame(size_t{W} * H * 3 / 2);
  const int w = static_cast<int>(W);
  libyuv::ARGBToI420(bgra.data(), w * 4, frame.data(), w, frame.data() + size_t{W} * H, w / 2,
                     frame.data() + size_t{W} * H * 5 / 4, w / 2, w, static_cast<int>(H));
  const auto t = Steady::now();
  auto enc = media::EncoderProcess::spawn(kFfmpeg, {.output = work_dir() / "alone.mp4",
                                                    .width = W,
                                                    .height = H,
                                                    .fps = kFps,
                                                    .kind = media::EncoderKind::Libx264,
                                                    .faststart = true,
                                                    .i420_input = true});
  if (!enc) return -1;
  for (int i = 0; i < kFrames; ++i) {
    // A moving bar, so the encoder has as much to do per frame as a changing screen gives it.
    const uint32_t y = (uint32_t(i) * 7) % (H - 8);
    std::fill(frame.begin() + size_t{y} * W, frame.begin() + size_t{y + 8} * W, uint8_t(i * 3));
    if (!enc->write_frame(frame)) return -1;
  }
  if (!enc->finish()) return -1;
  return since(t);
}

// The export's own result decoded and encoded again: the same pictures through a decoder and the
// same encoder with nothing composed in between, which a frame loop cannot beat by much.
double transcode(const fs::path& result) {
  std::vector<std::string> argv = {kFfmpeg, "-y", "-v", "error", "-i", result.string(), "-an"};
  for (auto& a : x264_args()) argv.push_back(a);
  argv.push_back((work_dir() / "again.mp4").string());
  const auto t = Steady::now();
  return run_ok(argv) ? since(t) : -1;
}

// The filtergraph: gradient canvas, the scaled take with a rounded-corner alpha mask, overlaid.
// The mask is drawn once by geq into a picture and looped, as a user scripting this would.
std::vector<std::string> filtergraph_argv(const fs::path& take, uint32_t W, uint32_t H, bool null_output) {
  const render::CanvasLayout c = render::canvas_layout(W, H, 0.03, kSw, kSh, std::nullopt);
  const std::string r = "16";
  const fs::path mask = work_dir() / ("mask_" + dec(c.rw) + "x" + dec(c.rh) + ".png");
  if (!fs::exists(mask))
    run_ok({kFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
            "color=c=black:s=" + dec(c.rw) + "x" + dec(c.rh) +
                ",format=gray,geq=lum='255*lte(hypot(max(0,abs(X-W/2+0.5)-(W/2-" + r +
                ")),max(0,abs(Y-H/2+0.5)-(H/2-" + r + ")))," + r + ")'",
            "-frames:v", "1", mask.string()});
  const std::string graph = "[0:v]scale=" + dec(c.rw) + ":" + dec(c.rh) +
                            ",format=yuva420p[s];[1:v]format=gray[m];" +
                            "[s][m]alphamerge[r];gradients=s=" + dec(W) + "x" + dec(H) +
                            ":c0=0x0b1220:c1=0x1b2740:x0=0:y0=0:x1=0:y1=" + dec(H) + ":r=" + dec(kFps) +
                            "[bg];[bg][r]overlay=" + dec(c.x0) + ":" + dec(c.y0) + ":shortest=1[v]";
  std::vector<std::string> argv = {kFfmpeg,           "-y",    "-v",   "error", "-i",
                                   take.string(),     "-loop", "1",    "-i",    mask.string(),
                                   "-filter_complex", graph,   "-map", "[v]",   "-frames:v",
                                   dec(kFrames)};
  if (null_output) {
    argv.insert(argv.end(), {"-f", "null", "-"});
  } else {
    for (auto& a : x264_args()) argv.push_back(a);
    argv.push_back((work_dir() / "graph.mp4").string());
  }
  return argv;
}

}  // namespace

int main() {
  const fs::path take = make_take();
  const fs::path events = side_file(take, ".events.json");
  struct Preset {
    const char* name;
    uint32_t W, H;
  } presets[] = {
      {"slack", 1280, 720}, {"email", 1920, 1080}, {"portal", 2560, 1440}, {"vertical", 1080, 1920}};

  std::printf("%u frames of a %ux%u take; libx264 veryfast crf 18 everywhere\n", kFrames, kSw, kSh);
  std::printf("%-9s %9s %7s %9s %9s %9s %8s %8s %8s %8s %10s %10s %9s %9s\n", "preset", "export s", "x real",
              "enc only", "dec+enc", "graph s", "/enc", "/d+e", "/graph", "wait dec", "compose s", "wait enc",
              "comp fps", "graph fps");
  for (const auto& p : presets) {
    render::RenderConfig cfg;
    cfg.ffmpeg = kFfmpeg;
    cfg.canvas_w = p.W;
    cfg.canvas_h = p.H;
    cfg.encoder = media::EncoderKind::Libx264;
    cfg.with_audio = false;
    auto t = Steady::now();
    auto r = render::render_export(take, events, work_dir() / (std::string(p.name) + ".mp4"), cfg);
    const double export_s = since(t);
    if (!r) {
      std::fprintf(stderr, "export %s failed: %s\n", p.name, r.error().full().c_str());
      return 1;
    }
    const double alone_s = encoder_alone(p.W, p.H);
    const double again_s = transcode(work_dir() / (std::string(p.name) + ".mp4"));
    t = Steady::now();
    if (!run_ok(filtergraph_argv(take, p.W, p.H, false))) return 1;
    const double graph_s = since(t);
    t = Steady::now();
    if (!run_ok(filtergraph_argv(take, p.W, p.H, true))) return 1;
    const double graph_filters_s = since(t);
    // Our compositing alone: the same render with every frame dropped at the tap is not possible,
    // so the compose time the renderer measured stands for it.
    const double comp_fps = r->compose > 0 ? r->frames / r->compose : 0;
    std::printf("%-9s %9s %7s %9s %9s %9s %8s %8s %8s %8s %10s %10s %9s %9s\n", p.name,
                fixed(export_s).c_str(), fixed(kSeconds / export_s).c_str(), fixed(alone_s).c_str(),
                fixed(again_s).c_str(), fixed(graph_s).c_str(), fixed(alone_s / export_s).c_str(),
                fixed(again_s / export_s).c_str(), fixed(graph_s / export_s).c_str(),
                fixed(r->wait_decoder).c_str(), fixed(r->compose).c_str(), fixed(r->wait_encoder).c_str(),
                fixed(comp_fps, 0).c_str(), fixed(kFrames / graph_filters_s, 0).c_str());
  }
  std::printf(
      "/enc: encoder-alone time over export time (1.0 = the export runs at the encoder's limit); /d+e: the "
      "same over our result decoded and encoded again (the encoder's limit on these pictures); /graph: the "
      "filtergraph's time over ours (above 1 = faster than the filtergraph). comp fps: frames/s of our "
      "compositing thread; graph fps: the filtergraph's filters alone (-f null), which also decode.\n");
  fs::remove_all(work_dir());
  return 0;
}
