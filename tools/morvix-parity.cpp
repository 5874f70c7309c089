// morvix-parity: the export side of the preview parity tests.
//
//   morvix-parity take DIR
//       writes a take into DIR: capture.mp4 (1920x1080 flat blocks with a mark in the top-left
//       corner, one more block from 1 s on), its events (a still cursor, one left press at 1 s) and a flat
//       camera starting 0.3 s after the screen.
//   morvix-parity frames [--cue TEXT START END] [--look PADDING RADIUS SHADOW] CAPTURE LAYOUT OUT_PREFIX T...
//       renders the take with the export renderer (LAYOUT: none, overlay, split or full) and writes
//       the composed frame nearest each source time T, before the encoder, as raw BGRA to
//       OUT_PREFIX-<n>.bgra. Prints one JSON line: {"W":..,"H":..,"frames":[{"t":..,"path":".."}]}.
//       With --cue the export burns in that one subtitle cue (seconds) as a delivery does, and each
//       frame also gets "burned": the same frame of the encoded output, subtitle drawn, as raw BGRA.
//       With --look the export draws the inspector's look (SHADOW "-": the slider never moved) as
//       the export job hands it to the renderer.
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "morvix/common/files.h"
#include "morvix/json/writer.h"
#include "morvix/process.h"
#include "morvix/render/burn_in.h"
#include "morvix/render/export.h"
#include "morvix/timeline/camera_meta.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/take_folder.h"

namespace fs = std::filesystem;
using namespace morvix;

namespace {

constexpr const char* kFfmpeg = "ffmpeg";

// Source 1920x1080 at 60 frames a second, as a recording is: light grey, three flat blocks, a yellow mark
// only in the top-left corner, and from 1 s on an orange block (the picture changes with time).
constexpr const char* kScreen =
    "color=c=0xc8c8c8:s=1920x1080:r=60:d=2.5,"
    "drawbox=x=200:y=300:w=500:h=500:color=0xc82828:t=fill,"
    "drawbox=x=1100:y=200:w=600:h=300:color=0x28a03c:t=fill,"
    "drawbox=x=1100:y=650:w=600:h=300:color=0x283cc8:t=fill,"
    "drawbox=x=0:y=0:w=240:h=135:color=0xe6c81e:t=fill,"
    "drawbox=x=760:y=880:w=240:h=140:color=0xe67814:t=fill:enable='gte(t,1)'";
constexpr const char* kCamera = "color=c=0xc832c8:s=640x480:r=30:d=3";

int fail_with(const std::string& what) {
  std::fprintf(stderr, "morvix-parity: %s\n", what.c_str());
  return 1;
}

bool encode(const std::string& lavfi, const fs::path& out) {
  auto r = process::run(
      {.argv = {kFfmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", lavfi, "-c:v",
                "libx264", "-preset", "ultrafast", "-crf", "4", "-pix_fmt", "yuv420p", out.string()},
       .err = process::Stdio::Pipe});
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "%s\n", r ? r->err.c_str() : r.error().full().c_str());
    return false;
  }
  return true;
}

int make_take(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path capture = timeline::take::capture_path(dir);
  if (!encode(kScreen, capture) || !encode(kCamera, timeline::take::camera_video_path(capture)))
    return fail_with("ffmpeg failed");
  timeline::EventsDoc doc;
  doc.frame = {1920, 1080};
  doc.window = {0, 0, 1920, 1080};
  for (int i = 0; i <= 288; ++i) doc.samples.push_back({i / 120.0, 1400, 350});
  doc.clicks = {{1.0, 1400, 350, "left", true}, {1.05, 1400, 350, "left", false}};
  if (!write_file_atomic(timeline::take::events_path(capture), timeline::write_events_doc(doc)))
    return fail_with("events");
  timeline::CameraMeta meta;
  meta.width = 640;
  meta.height = 480;
  meta.fps = 30;
  meta.offset = 0.3;
  if (!meta.save(timeline::take::camera_meta_path(capture))) return fail_with("camera metadata");
  return 0;
}

// Frame `index` of an encoded video as raw BGRA into `out`.
bool decode_frame(const fs::path& video, uint64_t index, const std::string& out) {
  auto r = process::run({.argv = {kFfmpeg, "-hide_banner", "-loglevel", "error", "-y", "-i", video.string(),
                                  "-vf", "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1",
                                  "-f", "rawvideo", "-pix_fmt", "bgra", out},
                         .err = process::Stdio::Pipe});
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "%s\n", r ? r->err.c_str() : r.error().full().c_str());
    return false;
  }
  return true;
}

int frames(const fs::path& capture, const std::string& layout, const std::string& prefix,
           const std::vector<double>& times, const std::optional<timeline::SubtitleCue>& cue,
           const std::optional<timeline::Look>& look) {
  render::RenderConfig cfg;
  if (look) render::apply_look(cfg, *look);
  cfg.ffmpeg = kFfmpeg;
  cfg.with_audio = false;
  cfg.encoder = media::EncoderKind::Libx264;
  double last = 0;
  for (double t : times) last = std::max(last, t);
  cfg.slices = {{0.0, last + 0.05, 1.0}};
  if (layout != "none") {
    auto meta = timeline::CameraMeta::load(timeline::take::camera_meta_path(capture));
    if (!meta) return fail_with(meta.error().full());
    const render::CamLayout l = layout == "split"  ? render::CamLayout::split
                                : layout == "full" ? render::CamLayout::full
                                                   : render::CamLayout::overlay;
    cfg.camera = render::RenderCamera{timeline::take::camera_video_path(capture), *meta, l};
  }
  const fs::path ass = fs::path(prefix + ".burn.ass");
  if (cue) {
    const std::vector<timeline::SubtitleCue> cues{*cue};
    if (!write_file_atomic(ass, render::build_ass_subtitles(cues, cfg.canvas_w, cfg.canvas_h)))
      return fail_with("burn-in script");
    cfg.burn_ass = ass;
  }
  struct Kept {
    double t = -1e9;
    uint64_t index = 0;
    std::vector<uint8_t> bgra;
  };
  std::vector<Kept> kept(times.size());
  uint32_t width = 0, height = 0;
  cfg.frame_tap = [&](uint64_t index, double t, std::span<const uint8_t> bgra, uint32_t W, uint32_t H) {
    width = W;
    height = H;
    for (size_t n = 0; n < times.size(); ++n) {
      if (std::abs(t - times[n]) < std::abs(kept[n].t - times[n]))
        kept[n] = {t, index, {bgra.begin(), bgra.end()}};
    }
  };
  const fs::path out = fs::path(prefix + "-render.mp4");
  auto stats = render::render_export(capture, timeline::take::events_path(capture), out, cfg);
  std::error_code ec;
  if (!stats) {
    fs::remove(out, ec);
    return fail_with(stats.error().full());
  }
  std::string line = "{\"W\":" + std::to_string(width) + ",\"H\":" + std::to_string(height) + ",\"frames\":[";
  for (size_t n = 0; n < kept.size(); ++n) {
    const std::string path = prefix + "-" + std::to_string(n) + ".bgra";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(kept[n].bgra.data()),
               static_cast<std::streamsize>(kept[n].bgra.size()));
    line +=
        (n ? "," : "") + std::string("{\"t\":") + json::format_f64(kept[n].t) + ",\"path\":\"" + path + "\"";
    if (cue) {
      const std::string burned = prefix + "-" + std::to_string(n) + ".burned.bgra";
      if (!decode_frame(out, kept[n].index, burned)) return fail_with("decoding the output");
      line += ",\"burned\":\"" + burned + "\"";
    }
    line += "}";
  }
  fs::remove(out, ec);
  fs::remove(ass, ec);
  line += "]}\n";
  std::fputs(line.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "take") return make_take(args[1]);
  if (args.size() >= 5 && args[0] == "frames") {
    size_t at = 1;
    std::optional<timeline::SubtitleCue> cue;
    std::optional<timeline::Look> look;
    const auto number = [&](size_t i, double& out) {
      const auto [end, ec] = std::from_chars(args[i].data(), args[i].data() + args[i].size(), out);
      return ec == std::errc() && end == args[i].data() + args[i].size();
    };
    for (;;) {
      if (args.size() >= at + 4 && args[at] == "--cue") {
        timeline::SubtitleCue c;
        c.text = args[at + 1];
        if (!number(at + 2, c.start) || !number(at + 3, c.end)) return fail_with("bad cue times");
        cue = c;
        at += 4;
      } else if (args.size() >= at + 4 && args[at] == "--look") {
        timeline::Look l;
        double shadow = 0;
        if (!number(at + 1, l.padding) || !number(at + 2, l.radius)) return fail_with("bad look");
        if (args[at + 3] != "-") {
          if (!number(at + 3, shadow)) return fail_with("bad look");
          l.shadow = shadow;
        }
        look = l;
        at += 4;
      } else {
        break;
      }
    }
    if (args.size() < at + 4) return fail_with("frames needs CAPTURE LAYOUT OUT_PREFIX T...");
    std::vector<double> times;
    for (size_t i = at + 3; i < args.size(); ++i) {
      double t = 0;
      const auto [end, ec] = std::from_chars(args[i].data(), args[i].data() + args[i].size(), t);
      if (ec != std::errc() || end != args[i].data() + args[i].size())
        return fail_with("bad time " + args[i]);
      times.push_back(t);
    }
    return frames(args[at], args[at + 1], args[at + 2], times, cue, look);
  }
  std::fputs(
      "usage: morvix-parity take DIR | frames [--cue TEXT START END] [--look PADDING RADIUS SHADOW] CAPTURE "
      "LAYOUT OUT_PREFIX T...\n",
      stderr);
  return 2;
}
