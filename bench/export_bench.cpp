// The export end to end, per preset canvas, on a generated 10 s 1080p60 take with cursor, clicks and
// sound, beside its peers in the same run:
//   encoder alone  the same encoder fed the export's very pictures from memory: the limit;
//   filtergraph    ffmpeg scaling the take, rounding it with an alpha mask, laying it on a gradient
//                  canvas, same encoder: what a user would script instead.
// Also the compositing alone: ours (the export's compose step on decoded frames held in memory)
// against the filtergraph's filters alone (its run to -f null less a plain decode to -f null).
#include <stdlib.h>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "morvix/common.h"
#include "morvix/media/encoder.h"
#include "morvix/process.h"
#include "morvix/render/decode.h"
#include "morvix/render/export.h"
#include "morvix/render/layout.h"
#include "morvix/render/pixels.h"
#include "morvix/timeline/events.h"
#include "render/compose.h"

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

// Processor seconds used so far by `who` (RUSAGE_SELF or RUSAGE_CHILDREN, the reaped ones).
double cpu_of(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}
// Processor seconds used so far by this process and its reaped children.
double cpu_now() { return cpu_of(RUSAGE_SELF) + cpu_of(RUSAGE_CHILDREN); }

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

struct Cost {
  double wall = -1, cpu = 0;
};

// The export's own pictures as the encoder gets them (I420), taken from an untimed run.
using Pictures = std::vector<std::vector<uint8_t>>;

// The encoder alone: the export's very pictures, written from memory through the export's encoder.
// Nothing else runs, so this is the encoder's limit on what the export makes.
Cost encoder_alone(const Pictures& pictures, uint32_t W, uint32_t H) {
  const double cpu0 = cpu_now();
  const auto t = Steady::now();
  auto enc = media::EncoderProcess::spawn(kFfmpeg, {.output = work_dir() / "alone.mp4",
                                                    .width = W,
                                                    .height = H,
                                                    .fps = kFps,
                                                    .kind = media::EncoderKind::Libx264,
                                                    .faststart = true,
                                                    .extra_filter = std::nullopt,
                                                    .i420_input = true});
  if (!enc) return {};
  for (const auto& frame : pictures)
    if (!enc->write_frame(frame)) return {};
  if (!enc->finish()) return {};
  return {since(t), cpu_now() - cpu0};
}

// Our compositing alone: the export's compose step, as its frame loop calls it, on the take's first
// frames decoded into memory and shown in turn; frames per second.
double compose_alone(const fs::path& take, const fs::path& events, const render::RenderConfig& cfg) {
  constexpr size_t kHeld = 60;
  auto p = render::prepare(events, cfg);
  if (!p) return -1;
  auto decoder = render::FrameDecoder::start(kFfmpeg, take, p->sw, p->sh,
                                             render::probe_decode_format(kFfmpeg, take, p->sw, p->sh));
  if (!decoder) return -1;
  std::vector<std::vector<uint8_t>> sources;
  for (size_t k = 0; k < kHeld; ++k) {
    std::vector<uint8_t> f(size_t{p->sw} * p->sh * 4);
    auto got = decoder->read(f);
    if (!got || !*got) break;
    sources.push_back(std::move(f));
  }
  decoder->stop();
  if (sources.empty()) return -1;
  render::Scratch scratch(*p);
  std::vector<uint8_t> frame = p->background;
  const auto t = Steady::now();
  for (int i = 0; i < kFrames; ++i)
    render::compose_frame(*p, cfg, i * p->frame_dt, sources[i % sources.size()], std::nullopt, scratch,
                          frame);
  return kFrames / since(t);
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

  std::printf("%u frames of a %ux%u take; libx264 veryfast crf 18 everywhere; %u processors\n", kFrames, kSw,
              kSh, std::thread::hardware_concurrency());
  std::printf("%-9s %8s %6s %8s %8s %6s %7s %8s %9s %8s %8s %8s %7s %8s %8s %6s\n", "preset", "export s",
              "x real", "enc only", "graph s", "/enc", "/graph", "wait dec", "compose s", "wait enc",
              "cpu ours", "cpu kids", "cpu enc", "comp fps", "filt fps", "/filt");
  const double decode_s = [&] {
    const auto t = Steady::now();
    return run_ok({kFfmpeg, "-v", "error", "-i", take.string(), "-an", "-f", "null", "-"}) ? since(t) : -1;
  }();
  if (decode_s < 0) return 1;
  for (const auto& p : presets) {
    render::RenderConfig cfg;
    cfg.ffmpeg = kFfmpeg;
    cfg.canvas_w = p.W;
    cfg.canvas_h = p.H;
    cfg.encoder = media::EncoderKind::Libx264;
    cfg.with_audio = false;
    const fs::path result = work_dir() / (std::string(p.name) + ".mp4");
    // An untimed run first keeps the pictures the encoder gets, for the encoder-alone peer.
    Pictures pictures;
    render::RenderConfig tapped = cfg;
    tapped.frame_tap = [&](uint64_t, double, std::span<const uint8_t> bgra, uint32_t w, uint32_t h) {
      render::bgra_to_i420(bgra, w, h, pictures.emplace_back(size_t{w} * h * 3 / 2));
    };
    if (auto r = render::render_export(take, events, result, tapped); !r) {
      std::fprintf(stderr, "export %s failed: %s\n", p.name, r.error().full().c_str());
      return 1;
    }
    const double self0 = cpu_of(RUSAGE_SELF), kids0 = cpu_of(RUSAGE_CHILDREN);
    auto t = Steady::now();
    auto r = render::render_export(take, events, result, cfg);
    const double export_s = since(t);
    const double ours_cpu = cpu_of(RUSAGE_SELF) - self0, kids_cpu = cpu_of(RUSAGE_CHILDREN) - kids0;
    if (!r) {
      std::fprintf(stderr, "export %s failed: %s\n", p.name, r.error().full().c_str());
      return 1;
    }
    const Cost alone = encoder_alone(pictures, p.W, p.H);
    pictures = {};
    if (alone.wall < 0) return 1;
    t = Steady::now();
    if (!run_ok(filtergraph_argv(take, p.W, p.H, false))) return 1;
    const double graph_s = since(t);
    t = Steady::now();
    if (!run_ok(filtergraph_argv(take, p.W, p.H, true))) return 1;
    const double filters_fps = kFrames / std::max(since(t) - decode_s, 1e-3);
    const double comp_fps = compose_alone(take, events, cfg);
    if (comp_fps < 0) return 1;
    std::printf("%-9s %8s %6s %8s %8s %6s %7s %8s %9s %8s %8s %8s %7s %8s %8s %6s\n", p.name,
                fixed(export_s).c_str(), fixed(kSeconds / export_s).c_str(), fixed(alone.wall).c_str(),
                fixed(graph_s).c_str(), fixed(alone.wall / export_s).c_str(),
                fixed(graph_s / export_s).c_str(), fixed(r->wait_decoder).c_str(), fixed(r->compose).c_str(),
                fixed(r->wait_encoder).c_str(), fixed(ours_cpu, 1).c_str(), fixed(kids_cpu, 1).c_str(),
                fixed(alone.cpu, 1).c_str(), fixed(comp_fps, 0).c_str(), fixed(filters_fps, 0).c_str(),
                fixed(comp_fps / filters_fps).c_str());
  }
  std::printf(
      "/enc: encoder-alone time over export time (1.0 = the export runs at the encoder's limit); /graph: the "
      "filtergraph's time over ours (above 1 = faster). wait dec, compose s, wait enc: the compose thread's "
      "time waiting for source frames, composing (and converting to I420), waiting for a free output "
      "buffer. cpu: processor seconds of the export's own process, of its decoder and encoder together, and "
      "of the encoder alone. comp fps: our compositing alone; filt fps: the filtergraph's filters alone (its "
      "-f null "
      "run less a plain decode); /filt: the two over each other.\n");
  fs::remove_all(work_dir());
  return 0;
}
