// The export end to end, per preset canvas, on a generated 10 s 1080p60 take with cursor, clicks and
// sound, beside its peers in the same run, alternately, three pairs or more, medians:
//   encoder alone  ffmpeg with the export's encoder settings reading the export's very pictures
//                  (I420, as the encoder gets them) from a file in memory (/dev/shm): the limit;
//   filtergraph    ffmpeg laying the take, scaled and rounded, with its shadow and a cursor, on the
//                  gradient canvas, same encoder settings: what a user would script instead. The
//                  gradient, the mask and the shadow are pictures made once and looped.
// Wall and processor seconds (this process and its children) side by side. Run it under taskset
// to choose the cores; it prints how many it has, and the load average before and after.
// Also the compositing alone: the export's compose step on decoded frames held in memory.
// A GIF export (gif-PRESET: the render of the frames a GIF keeps, then its palette pass) beside
// its peer, the two palette passes alone on the same pictures (the frames the GIF keeps, as the
// render composes them, in a lossless MP4 of the canvas size), alternately.
//   export_bench [--pairs N] [prores] [preset...]   presets: slack email portal vertical, gif-slack ...
//                                          (default slack email gif-email); with "prores" the presets are
//                                          exported as ProRes and the peer is the same prores_ks command
//                                          line on the pictures as the export hands them over (10-bit 4:2:2)
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "gif_reference.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/media/encoder.h"
#include "morvix/media/encoder_child.h"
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
  timeline::EventsDoc doc;
  doc.frame = {kSw, kSh};
  doc.window = {0, 0, kSw, kSh};
  for (int i = 0; i <= kSeconds * 120; ++i)
    doc.samples.push_back({i / 120.0, 200 + i, static_cast<int32_t>(150 + i * 0.6)});
  for (int s = 1; s < kSeconds; s += 2) {
    doc.clicks.push_back({double(s), 900, 500, "left", true});
    doc.clicks.push_back({s + 0.08, 900, 500, "left", false});
  }
  (void)write_file_atomic(side_file(video, ".events.json"), timeline::write_events_doc(doc));
  return video;
}

struct Cost {
  double wall = -1, cpu = 0;
};

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    const bool quote = a.find_first_of(" ;[]'()") != std::string::npos;
    out += quote ? "'" + a + "'" : a;
  }
  return out;
}

// Runs argv to its end and gives its wall and processor time (the child's, reaped).
Cost timed(const std::vector<std::string>& argv) {
  const double cpu0 = cpu_now();
  const auto t = Steady::now();
  if (!run_ok(argv)) return {};
  return {since(t), cpu_now() - cpu0};
}

// The encoder alone on the pictures file: the export's own encoder settings, as a command line.
// ProRes: the export's own encoder command line, its input the pictures file instead of the pipe.
std::vector<std::string> encoder_alone_argv(const fs::path& pictures, uint32_t W, uint32_t H,
                                            media::EncoderKind kind = media::EncoderKind::Libx264) {
  if (kind == media::EncoderKind::ProResKs) {
    std::vector<std::string> argv = {kFfmpeg};
    for (auto& a : media::encoder_argv({.output = work_dir() / "alone.mov",
                   .width = W,
                   .height = H,
                   .fps = kFps,
                   .kind = kind,
                   .faststart = true,
                   .yuv422p10_input = true}))
      argv.push_back(a == "-" && argv.back() == "-i" ? pictures.string() : a);
    return argv;
  }
  std::vector<std::string> argv = {kFfmpeg,       "-v",
                                   "error",       "-y",
                                   "-f",          "rawvideo",
                                   "-pix_fmt",    "yuv420p",
                                   "-video_size", dec(W) + "x" + dec(H),
                                   "-framerate",  dec(kFps),
                                   "-i",          pictures.string()};
  media::append_codec_args(argv, media::EncoderKind::Libx264, 16'000'000, "veryfast");
  argv.insert(argv.end(),
              {"-pix_fmt", "yuv420p", "-movflags", "+faststart", (work_dir() / "alone.mp4").string()});
  return argv;
}

// Our compositing alone: the export's compose step, as its frame loop calls it, on the take's first
// frames decoded into memory and shown in turn; frames per second, and processor seconds into
// `cpu` (this process: the calling thread and the pool).
double compose_alone(double& cpu, const fs::path& take, const fs::path& events,
                     const render::RenderConfig& cfg) {
  constexpr size_t kHeld = 60;
  auto p = render::prepare(events, cfg);
  if (!p) return -1;
  auto decoder = render::FrameDecoder::start(kFfmpeg, take, p->sw, p->sh,
                                             render::probe_decode_format(kFfmpeg, take, p->sw, p->sh));
  if (!decoder) return -1;
  std::vector<std::vector<uint8_t>> sources;
  for (size_t k = 0; k < kHeld; ++k) {
    std::vector<uint8_t> f(decoder->raw_frame_bytes());
    auto got = decoder->read_raw(f);
    if (!got || !*got) break;
    sources.push_back(std::move(f));
  }
  decoder->stop();
  if (sources.empty()) return -1;
  p->src_format = decoder->format();
  render::Scratch scratch(*p);
  std::vector<uint8_t> frame = p->background;
  std::vector<uint8_t> i420(size_t{p->canvas.W} * p->canvas.H * 3 / 2);
  const double cpu0 = cpu_of(RUSAGE_SELF);
  const auto t = Steady::now();
  for (int i = 0; i < kFrames; ++i) {
    render::compose_frame(*p, cfg, i * p->frame_dt, sources[i % sources.size()], std::nullopt, scratch, frame,
                          std::nullopt, i420);
  }
  const double fps = kFrames / since(t);
  cpu = cpu_of(RUSAGE_SELF) - cpu0;
  return fps;
}

// The take's decode alone, every frame read into one buffer as the export's decoder stage reads
// them: in our process (the export's way where the file allows it) or by the ffmpeg child.
Cost decode_alone(const fs::path& take, bool in_process) {
  const double cpu0 = cpu_now();
  const auto t = Steady::now();
  auto d = render::FrameDecoder::start(kFfmpeg, take, kSw, kSh, render::DecodeFormat::i420_bt601, in_process);
  if (!d || d->in_process() != in_process) return {};
  std::vector<uint8_t> f(d->raw_frame_bytes());
  uint64_t n = 0;
  for (;;) {
    auto got = d->read_raw(f);
    if (!got) return {};
    if (!*got) break;
    ++n;
  }
  d->stop();
  if (n != kFrames) return {};
  return {since(t), cpu_now() - cpu0};
}

// The filtergraph: gradient canvas with the screen's shadow, the scaled take with a rounded-corner
// alpha mask, a cursor following the take's samples. The still parts are drawn once into pictures
// and looped, as a user scripting this would.
std::vector<std::string> filtergraph_argv(const fs::path& take, uint32_t W, uint32_t H) {
  const render::CanvasLayout c = render::canvas_layout(W, H, 0.03, kSw, kSh, std::nullopt);
  const std::string r = "16";
  const std::string tag = dec(W) + "x" + dec(H);
  const fs::path mask = work_dir() / ("mask_" + tag + ".png");
  const fs::path canvas = work_dir() / ("canvas_" + tag + ".png");
  const fs::path cursor = work_dir() / "cursor.png";
  if (!fs::exists(mask))
    run_ok({kFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
            "color=c=black:s=" + dec(c.rw) + "x" + dec(c.rh) +
                ",format=gray,geq=lum='255*lte(hypot(max(0,abs(X-W/2+0.5)-(W/2-" + r +
                ")),max(0,abs(Y-H/2+0.5)-(H/2-" + r + ")))," + r + ")'",
            "-frames:v", "1", mask.string()});
  if (!fs::exists(canvas)) {
    // The gradient with the mask's shadow (blurred, 14 px down, 30 %) laid once.
    run_ok({kFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
            "gradients=s=" + tag + ":c0=0x0b1220:c1=0x1b2740:x0=0:y0=0:x1=0:y1=" + dec(H) + ":n=2", "-i",
            mask.string(), "-filter_complex",
            "[1:v]format=gray,pad=" + dec(W) + ":" + dec(H) + ":" + dec(c.x0) + ":" + dec(c.y0 + 14) +
                ":black,boxblur=17:3,format=gray,geq=lum='255-0.3*lum(X,Y)'[s];[0:v]format=gbrp[g];"
                "[s]format=gbrp[sh];[g][sh]blend=all_mode=multiply",
            "-frames:v", "1", canvas.string()});
  }
  if (!fs::exists(cursor))
    run_ok({kFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=white:s=14x20,format=rgba",
            "-frames:v", "1", cursor.string()});
  const double s = static_cast<double>(c.rw) / kSw;
  // The take's cursor moves 120 px a second right and 72 down from (200, 150).
  const std::string cx = dec(c.x0) + "+(200+120*t)*" + fixed(s, 4);
  const std::string cy = dec(c.y0) + "+(150+72*t)*" + fixed(s, 4);
  const std::string graph =
      "[0:v]scale=" + dec(c.rw) + ":" + dec(c.rh) +
      ",format=yuva420p[s];[2:v]format=gray[m];[s][m]alphamerge[r];[1:v][r]overlay=" + dec(c.x0) + ":" +
      dec(c.y0) + ":shortest=1[b];[b][3:v]overlay=x='" + cx + "':y='" + cy +
      "':shortest=0:eof_action=pass[v]";
  std::vector<std::string> argv = {kFfmpeg,
                                   "-y",
                                   "-v",
                                   "error",
                                   "-i",
                                   take.string(),
                                   "-loop",
                                   "1",
                                   "-framerate",
                                   dec(kFps),
                                   "-i",
                                   canvas.string(),
                                   "-loop",
                                   "1",
                                   "-i",
                                   mask.string(),
                                   "-loop",
                                   "1",
                                   "-i",
                                   cursor.string(),
                                   "-filter_complex",
                                   graph,
                                   "-map",
                                   "[v]",
                                   "-frames:v",
                                   dec(kFrames)};
  media::append_codec_args(argv, media::EncoderKind::Libx264, 16'000'000, "veryfast");
  argv.insert(argv.end(), {"-pix_fmt", "yuv420p", (work_dir() / "graph.mp4").string()});
  return argv;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Renders `cfg` into `out` once, untimed, and keeps each frame it composes in `pictures` (raw
// I420, as the encoder gets them).
Result<render::RenderStats> render_keeping_pictures(const fs::path& take, const fs::path& events,
                                                    const fs::path& out, const render::RenderConfig& cfg,
                                                    const fs::path& pictures) {
  std::FILE* f = std::fopen(pictures.c_str(), "wb");
  if (!f) return fail(Error::from_errno(errno));
  render::RenderConfig tapped = cfg;
  tapped.i420_tap = [&](uint64_t, std::span<const uint8_t> i420) {
    std::fwrite(i420.data(), 1, i420.size(), f);
  };
  auto r = render::render_export(take, events, out, tapped);
  std::fclose(f);
  return r;
}

// The peer's pictures: the frames a GIF's render composes, as the render converts them to I420,
// kept exactly at the canvas size in an MP4 (libx264 at quantiser 0, the render's colour tags),
// as a user scripting the two passes would have them. Made once, untimed; gives its command line.
std::vector<std::string> kept_pictures(const fs::path& take, const fs::path& events,
                                       const render::RenderConfig& cfg, const fs::path& kept) {
  const fs::path pictures = fs::path("/dev/shm") / ("morvix-export-bench-" + dec(::getpid()) + ".gif.yuv");
  const fs::path scratch = work_dir() / "tapped.tmp.mp4";
  auto r = render_keeping_pictures(take, events, scratch, cfg, pictures);
  std::error_code ec;
  fs::remove(scratch, ec);
  fs::remove(render::render_palette_path(scratch), ec);
  if (!r) {
    std::fprintf(stderr, "gif render failed: %s\n", r.error().full().c_str());
    return {};
  }
  std::vector<std::string> argv =
      testing::lossless_canvas_argv(kFfmpeg, pictures.string(), cfg.canvas_w, cfg.canvas_h, kept.string());
  const bool ok = run_ok(argv);
  fs::remove(pictures, ec);
  return ok ? argv : std::vector<std::string>{};
}

// The GIF export of canvas W x H as the export job makes it (the render, then encode_gif), beside
// its peer, the two palette passes alone on the same pictures, alternately; prints the medians,
// their ratio, where the export's time goes, and whether both made the same file.
bool gif_pairs(const fs::path& take, const fs::path& events, const char* name, uint32_t W, uint32_t H,
               int pairs) {
  render::RenderConfig cfg;
  cfg.ffmpeg = kFfmpeg;
  cfg.canvas_w = W;
  cfg.canvas_h = H;
  cfg.encoder = media::EncoderKind::Libx264;
  cfg.with_audio = false;
  cfg.gif_frames = true;
  const fs::path tmp = work_dir() / (std::string("export_") + name + ".tmp.mp4");
  const fs::path gif = work_dir() / (std::string("export_") + name + ".gif");
  const fs::path kept = work_dir() / (std::string("kept_") + name + ".mp4");
  const fs::path alone_gif = work_dir() / (std::string("alone_") + name + ".gif");
  const fs::path alone_palette = side_file(alone_gif, ".palette.png");
  const auto kept_argv = kept_pictures(take, events, cfg, kept);
  if (kept_argv.empty()) return false;
  const auto [gw, gh] = render::gif_size(W, H);
  const std::string scale = render::gif_scale_filter(gw, gh);
  std::vector<std::string> pass1 = {kFfmpeg}, pass2 = {kFfmpeg};
  for (auto& x : render::palette_argv(kept, scale, alone_palette)) pass1.push_back(x);
  for (auto& x : render::gif_argv(kept, alone_palette, scale, alone_gif)) pass2.push_back(x);

  std::vector<double> ours_wall, ours_cpu, render_wall, render_cpu, render_child_cpu, second_wall, second_cpu,
      passes_wall, passes_cpu, pass1_wall, pass1_cpu, pass2_wall, pass2_cpu, dec_wait, comp, enc_wait;
  std::map<std::string, std::vector<double>> by_thread;
  bool same = true;
  for (int k = 0; k < pairs; ++k) {
    const double cpu0 = cpu_now(), child0 = cpu_of(RUSAGE_CHILDREN);
    const auto t = Steady::now();
    bench::ThreadCpu threads;
    auto r = render::render_export(take, events, tmp, cfg);
    const auto per_thread = threads.finish();
    if (!r) {
      std::fprintf(stderr, "gif render %s failed: %s\n", name, r.error().full().c_str());
      return false;
    }
    render_wall.push_back(since(t));
    render_cpu.push_back(cpu_now() - cpu0);
    dec_wait.push_back(r->wait_decoder);
    comp.push_back(r->compose);
    enc_wait.push_back(r->wait_encoder);
    render_child_cpu.push_back(cpu_of(RUSAGE_CHILDREN) - child0);
    for (const auto& [thread, ms] : per_thread) by_thread[thread].push_back(ms / 1000.0);
    const double cpu1 = cpu_now();
    const auto t1 = Steady::now();
    auto st = render::encode_gif(kFfmpeg, tmp, gif, W, H, nullptr);
    second_wall.push_back(since(t1));
    second_cpu.push_back(cpu_now() - cpu1);
    ours_wall.push_back(since(t));
    ours_cpu.push_back(cpu_now() - cpu0);
    std::error_code ec;
    fs::remove(tmp, ec);
    if (!st) {
      std::fprintf(stderr, "gif passes %s failed: %s\n", name, st.error().full().c_str());
      return false;
    }
    const Cost a = timed(pass1), b = timed(pass2);
    if (a.wall < 0 || b.wall < 0) return false;
    pass1_wall.push_back(a.wall);
    pass1_cpu.push_back(a.cpu);
    pass2_wall.push_back(b.wall);
    pass2_cpu.push_back(b.cpu);
    passes_wall.push_back(a.wall + b.wall);
    passes_cpu.push_back(a.cpu + b.cpu);
    const auto ours_bytes = read_file(gif), alone_bytes = read_file(alone_gif);
    same = same && ours_bytes && alone_bytes && *ours_bytes == *alone_bytes;
  }
  const double ow = median(ours_wall), oc = median(ours_cpu), pw = median(passes_wall),
               pc = median(passes_cpu);
  std::error_code ec;
  std::printf("\ngif of %s %ux%u (%ux%u), medians of %d runs each:\n", name, W, H, gw, gh, pairs);
  std::printf("  %-22s %8s %8s\n", "", "wall s", "cpu s");
  std::printf("  %-22s %8s %8s\n", "gif export", fixed(ow).c_str(), fixed(oc).c_str());
  std::printf("  %-22s %8s %8s   (its ffmpeg child %s cpu s)\n", "  its render",
              fixed(median(render_wall)).c_str(), fixed(median(render_cpu)).c_str(),
              fixed(median(render_child_cpu)).c_str());
  std::printf("  %-22s %8s %8s\n", "  its second pass", fixed(median(second_wall)).c_str(),
              fixed(median(second_cpu)).c_str());
  std::printf("  %-22s %8s %8s\n", "palette passes", fixed(pw).c_str(), fixed(pc).c_str());
  std::printf("  %-22s %8s %8s\n", "  palettegen", fixed(median(pass1_wall)).c_str(),
              fixed(median(pass1_cpu)).c_str());
  std::printf("  %-22s %8s %8s\n", "  paletteuse", fixed(median(pass2_wall)).c_str(),
              fixed(median(pass2_cpu)).c_str());
  std::printf("  gif export/passes: wall %s, cpu %s; the same GIF: %s (%s bytes)\n", fixed(ow / pw).c_str(),
              fixed(oc / pc).c_str(), same ? "yes" : "NO", dec(fs::file_size(gif, ec)).c_str());
  std::printf("  render's processor time by thread (s):");
  for (const auto& [thread, v] : by_thread) std::printf(" %s %s;", thread.c_str(), fixed(median(v)).c_str());
  std::printf(
      "\n  render's compose thread: waiting for frames %s s, composing %s s, waiting for the first pass %s "
      "s\n",
      fixed(median(dec_wait)).c_str(), fixed(median(comp)).c_str(), fixed(median(enc_wait)).c_str());
  std::printf("  the peer's pictures: %s\n", joined(kept_argv).c_str());
  std::printf("  palette passes: %s\n                  %s\n", joined(pass1).c_str(), joined(pass2).c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Each line as it is made: a run takes minutes on a busy machine.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int pairs = 3;
  std::vector<std::string> wanted;
  for (int k = 1; k < argc; ++k) {
    if (std::string_view(argv[k]) == "--pairs" && k + 1 < argc)
      pairs = std::max(1, std::atoi(argv[++k]));
    else
      wanted.push_back(argv[k]);
  }
  if (wanted.empty()) wanted = {"slack", "email", "gif-email"};
  const bool prores = std::find(wanted.begin(), wanted.end(), "prores") != wanted.end();
  const fs::path take = make_take();
  const fs::path events = side_file(take, ".events.json");
  struct Preset {
    const char* name;
    uint32_t W, H;
  } presets[] = {
      {"slack", 1280, 720}, {"email", 1920, 1080}, {"portal", 2560, 1440}, {"vertical", 1080, 1920}};
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;

  std::printf(
      "%u frames of a %ux%u take; libx264 veryfast crf 18 everywhere (or ProRes 422 HQ); %d cores to run on; "
      "%d pairs; "
      "load average %s\n",
      kFrames, kSw, kSh, cores, pairs, bench::load_average().c_str());
  for (const auto& p : presets) {
    if (std::find(wanted.begin(), wanted.end(), p.name) == wanted.end()) continue;
    render::RenderConfig cfg;
    cfg.ffmpeg = kFfmpeg;
    cfg.canvas_w = p.W;
    cfg.canvas_h = p.H;
    cfg.encoder = prores ? media::EncoderKind::ProResKs : media::EncoderKind::Libx264;
    cfg.with_audio = false;
    const fs::path result = work_dir() / (std::string(p.name) + (prores ? ".mov" : ".mp4"));
    // An untimed run first keeps the pictures the encoder gets, in memory, for the encoder-alone peer.
    const fs::path pictures = fs::path("/dev/shm") / ("morvix-export-bench-" + dec(::getpid()) + ".yuv");
    if (auto r = render_keeping_pictures(take, events, result, cfg, pictures); !r) {
      std::fprintf(stderr, "export %s failed: %s\n", p.name, r.error().full().c_str());
      return 1;
    }
    const auto alone_argv = encoder_alone_argv(pictures, p.W, p.H, cfg.encoder);
    const auto graph_argv = filtergraph_argv(take, p.W, p.H);
    std::vector<double> ours_wall, ours_cpu, alone_wall, alone_cpu, graph_wall, graph_cpu, dec_wait, comp,
        enc_wait, early_pace, later_pace;
    std::map<std::string, std::vector<double>> by_thread;
    for (int k = 0; k < pairs; ++k) {
      // When each progress report came: the pace of the first frames against the rest.
      std::vector<std::pair<uint64_t, Steady::time_point>> reports;
      render::RenderConfig timed_cfg = cfg;
      timed_cfg.progress = [&](uint64_t done, uint64_t) { reports.push_back({done, Steady::now()}); };
      const double cpu0 = cpu_now();
      const auto t = Steady::now();
      bench::ThreadCpu threads;
      auto r = render::render_export(take, events, result, timed_cfg);
      const auto per_thread = threads.finish();
      if (!r) {
        std::fprintf(stderr, "export %s failed: %s\n", p.name, r.error().full().c_str());
        return 1;
      }
      ours_wall.push_back(since(t));
      ours_cpu.push_back(cpu_now() - cpu0);
      for (const auto& [name, ms] : per_thread) by_thread[name].push_back(ms / 1000.0);
      // From the first report (frame 1) to the one at frame 61, and from there to the last.
      auto at = [&](uint64_t done) {
        for (const auto& rep : reports)
          if (rep.first >= done) return rep;
        return reports.back();
      };
      if (reports.size() >= 3) {
        const auto a = reports.front(), b = at(61), c = reports.back();
        auto secs = [](Steady::time_point x, Steady::time_point y) {
          return std::chrono::duration<double>(y - x).count();
        };
        if (b.first > a.first && c.first > b.first) {
          early_pace.push_back(secs(a.second, b.second) / double(b.first - a.first));
          later_pace.push_back(secs(b.second, c.second) / double(c.first - b.first));
        }
      }
      dec_wait.push_back(r->wait_decoder);
      comp.push_back(r->compose);
      enc_wait.push_back(r->wait_encoder);
      const Cost alone = timed(alone_argv);
      // The filtergraph peer is an H.264 one: no ProRes counterpart.
      const Cost graph = prores ? Cost{0, 0} : timed(graph_argv);
      if (alone.wall < 0 || graph.wall < 0) return 1;
      alone_wall.push_back(alone.wall);
      alone_cpu.push_back(alone.cpu);
      graph_wall.push_back(graph.wall);
      graph_cpu.push_back(graph.cpu);
    }
    std::error_code ec;
    fs::remove(pictures, ec);
    double comp_cpu = 0;
    const double comp_fps = compose_alone(comp_cpu, take, events, cfg);
    // The decode alone, both ways, alternately.
    std::vector<double> dec_in_wall, dec_in_cpu, dec_child_wall, dec_child_cpu;
    for (int k = 0; k < pairs; ++k) {
      const Cost in = decode_alone(take, true), child = decode_alone(take, false);
      dec_in_wall.push_back(in.wall);
      dec_in_cpu.push_back(in.cpu);
      dec_child_wall.push_back(child.wall);
      dec_child_cpu.push_back(child.cpu);
    }
    const double ow = median(ours_wall), oc = median(ours_cpu), aw = median(alone_wall),
                 ac = median(alone_cpu), gw = median(graph_wall), gc = median(graph_cpu);
    std::printf("\n%s %ux%u, medians of %d runs each:\n", p.name, p.W, p.H, pairs);
    std::printf("  %-14s %8s %8s\n", "", "wall s", "cpu s");
    std::printf("  %-14s %8s %8s\n", "export", fixed(ow).c_str(), fixed(oc).c_str());
    std::printf("  %-14s %8s %8s\n", "encoder alone", fixed(aw).c_str(), fixed(ac).c_str());
    std::printf("  %-14s %8s %8s\n", "filtergraph", fixed(gw).c_str(), fixed(gc).c_str());
    std::printf("  export/alone: wall %s (speed %s of the encoder's), cpu %s; graph/export wall %s, cpu %s\n",
                fixed(ow / aw).c_str(), fixed(aw / ow).c_str(), fixed(oc / ac).c_str(),
                fixed(gw / ow).c_str(), fixed(gc / oc).c_str());
    std::printf(
        "  compose thread: waiting for frames %s s, composing %s s, waiting for the encoder %s s; "
        "compose step alone (its I420 conversion included) %s fps, %s cpu s for %d frames\n",
        fixed(median(dec_wait)).c_str(), fixed(median(comp)).c_str(), fixed(median(enc_wait)).c_str(),
        fixed(comp_fps, 0).c_str(), fixed(comp_cpu).c_str(), kFrames);
    std::printf("  export's processor time by thread (s):");
    for (const auto& [name, v] : by_thread) std::printf(" %s %s;", name.c_str(), fixed(median(v)).c_str());
    std::printf(" (the compositing runs on the main thread and the pool)\n");
    std::printf("  the take's decode alone (wall / cpu s): in our process %s / %s, ffmpeg child %s / %s\n",
                fixed(median(dec_in_wall)).c_str(), fixed(median(dec_in_cpu)).c_str(),
                fixed(median(dec_child_wall)).c_str(), fixed(median(dec_child_cpu)).c_str());
    std::printf("  pace: frames 1-61 %s ms each, the rest %s ms each (ratio %s)\n",
                fixed(1000 * median(early_pace)).c_str(), fixed(1000 * median(later_pace)).c_str(),
                fixed(median(early_pace) / median(later_pace)).c_str());
    std::vector<std::string> child = {kFfmpeg};
    for (auto& a : render::decoder_argv(take, render::DecodeFormat::i420_bt601)) child.push_back(a);
    std::printf("  encoder alone: %s\n  filtergraph:   %s\n  decoder child: %s\n", joined(alone_argv).c_str(),
                joined(graph_argv).c_str(), joined(child).c_str());
  }
  for (const auto& p : presets)
    if (std::find(wanted.begin(), wanted.end(), "gif-" + std::string(p.name)) != wanted.end())
      if (!gif_pairs(take, events, p.name, p.W, p.H, pairs)) return 1;
  std::printf("\nload average at the end %s\n", bench::load_average().c_str());
  fs::remove_all(work_dir());
  return 0;
}
