// Size targets over a small corpus: a still desktop, scrolling text and full-screen noise, each
// 10, 30 and 120 s long (720p60 takes with two sound tracks as a recording makes them: the mix, here
// loud pink noise, and the microphone alone). For each take, the MP4 export of a preset with a size
// target as the export job makes it (the render with its rate and its sound held to the target,
// then the size fitting, then the check against the target) beside its peer in the same run,
// alternately:
//   plain ffmpeg   ffmpeg scaling the take to the preset's canvas with the same encoder arguments
//                  the render uses, sound encoded as the export does: one pass, no compositing.
// Prints per take: the output's size against the target, whether it is over it (the export then
// ends with the message naming the size), the sound tracks it kept and their bytes, whether the
// fitting had to re-encode, the medians of wall and processor time of both and their ratio; at the
// end the share of exports that needed the re-encode and of those over their target. Run:
// export_size_bench [--pairs N] [--preset slack|email|vertical] [--contents WORD] [seconds ...]
// (default 3 pairs, slack, every content whose name holds WORD, 10 30 120). A long noisy take: --pairs 1
// --contents noise 250 (slack) or --preset email 600.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "commands/export_commands.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/process.h"
#include "morvix/render/export.h"
#include "morvix/timeline/events.h"

namespace {

namespace fs = std::filesystem;
using namespace morvix;
using Steady = std::chrono::steady_clock;

const std::string kFfmpeg = "/usr/bin/ffmpeg";

std::string dec(uint64_t v) { return std::to_string(v); }
std::string fixed(double v, int digits = 2) { return fixed_decimals(v, digits); }

double cpu_of(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}
// This process and its reaped children: the encoder and decoders are children.
double cpu_now() { return cpu_of(RUSAGE_SELF) + cpu_of(RUSAGE_CHILDREN); }

fs::path work_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/morvix-export-size-bench-XXXXXX";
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

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv)
    s += (s.empty() ? "" : " ") + (a.find(' ') != std::string::npos ? "'" + a + "'" : a);
  return s;
}

struct Content {
  const char* name;
  std::string lavfi;  // 1280x720 at 60 a second
};

const Content kContents[] = {
    {"still desktop", "smptehdbars=s=1280x720:r=60"},
    // A picture twice the height moving up four rows a frame: text-like detail that never repeats
    // within a screen.
    {"scrolling text", "testsrc=s=1280x1440:r=60,crop=1280:720:0:'mod(n*4,720)'"},
    {"full-screen noise", "color=c=gray:s=1280x720:r=60,noise=alls=80:allf=t+u"},
};

// The take: capture.mp4 with the content and a tone, and an events document that ends with it.
fs::path make_take(const Content& c, int seconds) {
  const fs::path dir =
      work_dir() / (std::string(c.name).substr(0, std::string(c.name).find(' ')) + "_" + dec(seconds));
  fs::create_directories(dir);
  const fs::path video = dir / "capture.mp4";
  // The tracks as the recording's mix writes them: stereo AAC at 192 kbit/s, both marked default.
  if (!run_ok({kFfmpeg,
               "-v",
               "error",
               "-y",
               "-f",
               "lavfi",
               "-i",
               c.lavfi + ",trim=duration=" + dec(seconds),
               "-f",
               "lavfi",
               "-i",
               "anoisesrc=color=pink:amplitude=0.5:d=" + dec(seconds),
               "-f",
               "lavfi",
               "-i",
               "sine=f=440:d=" + dec(seconds),
               "-map",
               "0:v",
               "-map",
               "1:a",
               "-map",
               "2:a",
               "-c:v",
               "libx264",
               "-preset",
               "ultrafast",
               "-crf",
               "20",
               "-pix_fmt",
               "yuv420p",
               "-c:a",
               "aac",
               "-b:a",
               "192k",
               "-ac",
               "2",
               "-disposition:a:1",
               "default",
               "-shortest",
               video.string()}))
    std::exit(1);
  timeline::EventsDoc doc;
  doc.frame = {1280, 720};
  doc.window = {0, 0, 1280, 720};
  for (int i = 0; i <= seconds * 10; ++i) doc.samples.push_back({i / 10.0, 300 + i % 400, 200 + i % 300});
  (void)write_file_atomic(side_file(video, ".events.json"), timeline::write_events_doc(doc));
  return video;
}

struct Run {
  double wall = 0, cpu = 0;
  uint64_t bytes = 0;
  uint64_t sound_bytes = 0;
  int reencodes = 0;
  std::string tracks;  // codec,channels,bit rate of each sound track
};

std::string sound_tracks(const fs::path& media) {
  auto r = process::run({.argv = {"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                  "stream=codec_name,channels,bit_rate", "-of", "csv=p=0", media.string()},
                         .out = process::Stdio::Pipe,
                         .err = process::Stdio::Pipe});
  std::string s = r ? r->out : "";
  for (char& ch : s)
    if (ch == '\n') ch = ' ';
  return std::string(trim_unicode(s));
}

uint64_t size_of(const fs::path& f) {
  std::error_code ec;
  const auto n = fs::file_size(f, ec);
  return ec ? 0 : n;
}

// The export of one preset as the job makes it.
Run ours(const fs::path& take, const commands::ExportPreset& preset, double seconds) {
  const fs::path out = take.parent_path() / ("export_" + std::string(preset.name) + ".mp4");
  render::RenderConfig cfg;
  cfg.ffmpeg = kFfmpeg;
  cfg.canvas_w = preset.width;
  cfg.canvas_h = preset.height;
  cfg.bitrate = commands::render_bitrate(preset.target_bytes, seconds);
  cfg.size_target = preset.target_bytes;
  const double cpu0 = cpu_now();
  const auto t0 = Steady::now();
  auto stats = render::render_export(take, side_file(take, ".events.json"), out, cfg);
  if (!stats) {
    std::fprintf(stderr, "export failed: %s\n", stats.error().full().c_str());
    std::exit(1);
  }
  auto made = commands::fit_to_target(
      kFfmpeg, out, *preset.target_bytes, std::max(stats->seconds, 1.0), cfg.encoder,
      [](const std::vector<std::string>& argv) {
        return process::run({.argv = argv, .err = process::Stdio::Pipe});
      },
      stats->sound_bytes);
  Run r;
  r.wall = std::chrono::duration<double>(Steady::now() - t0).count();
  r.cpu = cpu_now() - cpu0;
  r.bytes = size_of(out);
  r.sound_bytes = stats->sound_bytes;
  r.reencodes = made ? *made : -1;
  r.tracks = sound_tracks(out);
  return r;
}

std::vector<std::string> peer_argv(const fs::path& take, const commands::ExportPreset& preset, double seconds,
                                   const fs::path& out) {
  const uint32_t b = commands::render_bitrate(preset.target_bytes, seconds);
  return {kFfmpeg,     "-v",
          "error",     "-y",
          "-i",        take.string(),
          "-vf",       "scale=" + dec(preset.width) + ":" + dec(preset.height),
          "-c:v",      "libx264",
          "-preset",   "veryfast",
          "-crf",      "18",
          "-maxrate",  dec(b + b / 2),
          "-bufsize",  dec(2 * uint64_t{b}),
          "-pix_fmt",  "yuv420p",
          "-c:a",      "aac",
          "-b:a",      "192k",
          "-movflags", "+faststart",
          out.string()};
}

Run peer(const std::vector<std::string>& argv, const fs::path& out) {
  const double cpu0 = cpu_now();
  const auto t0 = Steady::now();
  if (!run_ok(argv)) std::exit(1);
  Run r;
  r.wall = std::chrono::duration<double>(Steady::now() - t0).count();
  r.cpu = cpu_now() - cpu0;
  r.bytes = size_of(out);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 3;
  std::string preset_name = "slack";
  std::vector<int> lengths;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--contents") && i + 1 < argc) {
      only = argv[++i];
    } else if (!std::strcmp(argv[i], "--pairs") && i + 1 < argc) {
      pairs = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--preset") && i + 1 < argc) {
      preset_name = argv[++i];
    } else {
      lengths.push_back(std::max(1, std::atoi(argv[i])));
    }
  }
  if (lengths.empty()) lengths = {10, 30, 120};
  const commands::ExportPreset* preset = commands::find_preset(preset_name);
  if (!preset || !preset->target_bytes) {
    std::fprintf(stderr, "no preset with a size target: %s\n", preset_name.c_str());
    return 2;
  }
  std::printf("export size bench: preset %s (%ux%u, target %s bytes), %d pairs, load average %s\n",
              preset_name.c_str(), preset->width, preset->height, dec(*preset->target_bytes).c_str(), pairs,
              bench::load_average().c_str());
  int exports = 0, refits = 0, over = 0;
  std::vector<std::string> shown_peer;
  for (const Content& c : kContents) {
    if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
    for (int seconds : lengths) {
      const fs::path take = make_take(c, seconds);
      const fs::path peer_out = take.parent_path() / "plain.mp4";
      const auto peer_cmd = peer_argv(take, *preset, seconds, peer_out);
      if (shown_peer.empty()) shown_peer = peer_cmd;
      std::vector<double> ow, oc, pw, pc;
      uint64_t bytes = 0, peer_bytes = 0, sound_bytes = 0;
      std::string tracks;
      int reencoded = 0;
      for (int k = 0; k < pairs; ++k) {
        const Run o = ours(take, *preset, seconds);
        const Run p = peer(peer_cmd, peer_out);
        ow.push_back(o.wall);
        oc.push_back(o.cpu);
        pw.push_back(p.wall);
        pc.push_back(p.cpu);
        bytes = o.bytes;
        sound_bytes = o.sound_bytes;
        tracks = o.tracks;
        peer_bytes = p.bytes;
        reencoded += o.reencodes != 0;
        ++exports;
        refits += o.reencodes != 0;
        over += o.bytes > *preset->target_bytes;
      }
      const double target = static_cast<double>(*preset->target_bytes);
      std::printf(
          "%-17s %4d s  size %9s (%.2fx target%s, plain %.2fx)  sound %s bytes [%s]  re-encoded %d of %d  "
          "ours wall %6ss cpu %6ss  plain wall %6ss cpu %6ss  wall ratio %s cpu ratio %s\n",
          c.name, seconds, dec(bytes).c_str(), bytes / target,
          bytes > *preset->target_bytes
              ? (": over, " + commands::over_target_message(bytes, *preset->target_bytes)).c_str()
              : "",
          peer_bytes / target, dec(sound_bytes).c_str(), tracks.c_str(), reencoded, pairs,
          fixed(bench::median(ow)).c_str(), fixed(bench::median(oc)).c_str(),
          fixed(bench::median(pw)).c_str(), fixed(bench::median(pc)).c_str(),
          fixed(bench::median(ow) / std::max(bench::median(pw), 1e-9)).c_str(),
          fixed(bench::median(oc) / std::max(bench::median(pc), 1e-9)).c_str());
      std::fflush(stdout);
      std::error_code ec;
      fs::remove_all(take.parent_path(), ec);
    }
  }
  std::printf("exports needing the re-encode: %d of %d (%s %%), over their target: %d; load average %s\n",
              refits, exports, fixed(100.0 * refits / std::max(exports, 1), 1).c_str(), over,
              bench::load_average().c_str());
  std::printf("plain ffmpeg peer (first take; -maxrate and -bufsize follow each take's length): %s\n",
              joined(shown_peer).c_str());
  return 0;
}
