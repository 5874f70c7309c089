// morvix-fixture-take: makes a take folder for the page tests with the core's own writers, the way
// a recording leaves it (encoder child, remux, events document, camera metadata, edits document).
//
//   morvix-fixture-take [OPTIONS] FOLDER
//
// FOLDER is created (normally DATA/MorvixApp/projects/<unix seconds>); the path of its capture.mp4
// is printed. The picture is 640x360 at 60 fps: a dark frame with a block of one colour in the
// middle half and a white marker that moves along the top, so consecutive frames differ.
//
//   --seconds S       length of the take (default 2, at most 3600)
//   --color RRGGBB    colour of the middle block (default 00c060)
//   --cursor          cursor samples at 120 Hz and left and right clicks in the events document
//   --camera          capture.camera.mp4 (320x240, 30 fps, its own colour) and capture.camera.json
//   --edits           capture.edits.json: two slices (the second at speed 2), camera layout "overlay"
//   --srt             capture.srt with two cues, one of them Chinese
//   --broken-events   an events document that is not valid JSON
//   --interrupted     what a recording cut off leaves: the fragmented capture.rec.mp4 only
//   --detail          a patch of fresh noise in every frame (bottom right), so the take and its
//                     proxy cost bytes per second as a busy screen does (for long-take benches)
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/locations.h"
#include "morvix/common/files.h"
#include "morvix/media/encoder.h"
#include "morvix/media/remux.h"
#include "morvix/timeline/camera_meta.h"
#include "morvix/timeline/edits.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/take_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace morvix;

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

struct Options {
  fs::path folder;
  double seconds = 2.0;
  Rgb color{0x00, 0xc0, 0x60};
  bool cursor = false;
  bool camera = false;
  bool edits = false;
  bool srt = false;
  bool broken_events = false;
  bool interrupted = false;
  bool detail = false;
};

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr uint32_t kFps = 60;
constexpr uint32_t kCamWidth = 320;
constexpr uint32_t kCamHeight = 240;
constexpr uint32_t kCamFps = 30;
constexpr Rgb kCamColor{0xc0, 0x30, 0x30};

int usage() {
  std::fputs(
      "usage: morvix-fixture-take [--seconds S] [--color RRGGBB] [--cursor] [--camera] [--edits] [--srt]\n"
      "                           [--broken-events] [--interrupted] [--detail] FOLDER\n",
      stderr);
  return 2;
}

bool parse_color(std::string_view hex, Rgb& out) {
  if (hex.size() != 6) return false;
  uint32_t v = 0;
  auto r = std::from_chars(hex.data(), hex.data() + 6, v, 16);
  if (r.ec != std::errc() || r.ptr != hex.data() + 6) return false;
  out = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return true;
}

// Frame n in BGRA: background, the block over the middle half, the marker in the top band, and
// with `detail` a 144x81 patch of noise of its own in the bottom-right corner.
void paint(std::string& frame, uint32_t w, uint32_t h, Rgb block, uint64_t n, bool detail) {
  frame.resize(size_t{w} * h * 4);
  const uint32_t marker = 16;
  const uint32_t mx = static_cast<uint32_t>((n * 4) % (w - marker));
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      Rgb c{24, 24, 24};
      if (x >= w / 4 && x < w * 3 / 4 && y >= h / 4 && y < h * 3 / 4) c = block;
      if (y >= 8 && y < 8 + marker && x >= mx && x < mx + marker) c = {255, 255, 255};
      char* p = frame.data() + (size_t{y} * w + x) * 4;
      p[0] = static_cast<char>(c.b);
      p[1] = static_cast<char>(c.g);
      p[2] = static_cast<char>(c.r);
      p[3] = static_cast<char>(255);
    }
  }
  if (!detail) return;
  uint64_t seed = n * 0x9E3779B97F4A7C15ull + 1;
  for (uint32_t y = h - 81 - 8; y < h - 8; ++y) {
    for (uint32_t x = w - 144 - 8; x < w - 8; ++x) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      char* p = frame.data() + (size_t{y} * w + x) * 4;
      p[0] = p[1] = p[2] = static_cast<char>(seed & 0xff);
    }
  }
}

// Encodes a fragmented MP4 exactly as the recorder does (raw frames into the encoder child).
Status encode(const fs::path& ffmpeg, const fs::path& out, uint32_t w, uint32_t h, uint32_t fps, Rgb block,
              double seconds, bool detail = false) {
  auto enc = MORVIX_TRY(media::EncoderProcess::spawn(ffmpeg, {.output = out,
                                                              .width = w,
                                                              .height = h,
                                                              .fps = fps,
                                                              .kind = media::EncoderKind::Libx264,
                                                              .extra_filter = {}}));
  const uint64_t frames = static_cast<uint64_t>(std::llround(seconds * fps));
  std::string frame;
  for (uint64_t n = 0; n < frames; ++n) {
    paint(frame, w, h, block, n, detail);
    MORVIX_TRY(enc.write_frame(frame));
  }
  MORVIX_TRY(enc.finish());
  return {};
}

timeline::EventsDoc events_of(const Options& o) {
  timeline::EventsDoc doc;
  doc.frame = {kWidth, kHeight};
  doc.window = {0, 0, kWidth, kHeight};
  if (!o.cursor) return doc;
  // A slow diagonal sweep, sampled at 120 Hz, with a left click in each half and one right click.
  const uint64_t samples = static_cast<uint64_t>(std::llround(o.seconds * 120));
  for (uint64_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 120.0;
    const double p = t / o.seconds;
    doc.samples.push_back({t, static_cast<int32_t>(std::lround(64 + p * 480)),
                           static_cast<int32_t>(std::lround(48 + p * 256))});
  }
  auto at = [&](double t) {
    const double p = t / o.seconds;
    return std::pair<int32_t, int32_t>{static_cast<int32_t>(std::lround(64 + p * 480)),
                                       static_cast<int32_t>(std::lround(48 + p * 256))};
  };
  for (auto [t, button] : std::vector<std::pair<double, std::string>>{
           {o.seconds * 0.25, "left"}, {o.seconds * 0.5, "right"}, {o.seconds * 0.75, "left"}}) {
    auto [x, y] = at(t);
    doc.clicks.push_back({t, x, y, button, true});
    auto [x2, y2] = at(t + 0.08);
    doc.clicks.push_back({t + 0.08, x2, y2, button, false});
  }
  return doc;
}

Status make_take(const Options& o) {
  const fs::path ffmpeg = commands::resolve_ffmpeg();
  std::error_code ec;
  fs::create_directories(o.folder, ec);
  if (ec) return fail("cannot create " + o.folder.string() + ": " + ec.message());
  const fs::path capture = timeline::take::capture_path(o.folder);
  const fs::path rec = timeline::take::rec_path(capture);

  MORVIX_TRY(encode(ffmpeg, rec, kWidth, kHeight, kFps, o.color, o.seconds, o.detail));
  if (o.interrupted) return {};

  MORVIX_TRY(media::remux_copy(ffmpeg, rec, capture));
  fs::remove(rec, ec);

  if (o.broken_events) {
    MORVIX_TRY(write_file_atomic(timeline::take::events_path(capture),
                                 "{\"version\": 1, \"frame\": {\"width\": 640,"));
  } else {
    MORVIX_TRY(timeline::store_events_doc(timeline::take::events_path(capture), events_of(o)));
  }

  if (o.camera) {
    const fs::path cam_rec = timeline::take::camera_rec_path(capture);
    MORVIX_TRY(encode(ffmpeg, cam_rec, kCamWidth, kCamHeight, kCamFps, kCamColor, o.seconds + 0.5));
    MORVIX_TRY(media::remux_copy(ffmpeg, cam_rec, timeline::take::camera_video_path(capture)));
    fs::remove(cam_rec, ec);
    timeline::CameraMeta meta{kCamWidth, kCamHeight, static_cast<double>(kCamFps), -0.25, {}};
    MORVIX_TRY(meta.save(timeline::take::camera_meta_path(capture)));
  }

  if (o.edits) {
    const std::vector<timeline::EditSlice> slices = {{0.0, o.seconds * 0.4, 1.0},
                                                     {o.seconds * 0.5, o.seconds, 2.0}};
    MORVIX_TRY(timeline::save_edits(capture, slices, std::string_view("overlay")));
  }

  if (o.srt) {
    const std::string text =
        "1\n00:00:00,200 --> 00:00:00,900\nHello from the fixture\n\n"
        "2\n00:00:01,000 --> 00:00:01,800\n第二句字幕\n";
    MORVIX_TRY(write_file_atomic(timeline::take::srt_path(capture), text));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool have_folder = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--seconds") {
      const char* v = next();
      if (!v) return usage();
      o.seconds = std::strtod(v, nullptr);
      if (!(o.seconds >= 0.2 && o.seconds <= 3600)) return usage();
    } else if (a == "--color") {
      const char* v = next();
      if (!v || !parse_color(v, o.color)) return usage();
    } else if (a == "--cursor") {
      o.cursor = true;
    } else if (a == "--camera") {
      o.camera = true;
    } else if (a == "--edits") {
      o.edits = true;
    } else if (a == "--srt") {
      o.srt = true;
    } else if (a == "--broken-events") {
      o.broken_events = true;
    } else if (a == "--interrupted") {
      o.interrupted = true;
    } else if (a == "--detail") {
      o.detail = true;
    } else if (!a.empty() && a[0] != '-' && !have_folder) {
      o.folder = a;
      have_folder = true;
    } else {
      return usage();
    }
  }
  if (!have_folder) return usage();
  if (auto st = make_take(o); !st) {
    std::fprintf(stderr, "morvix-fixture-take: %s\n", st.error().full().c_str());
    return 1;
  }
  const fs::path out = o.interrupted ? timeline::take::rec_path(timeline::take::capture_path(o.folder))
                                     : timeline::take::capture_path(o.folder);
  std::printf("%s\n", fs::absolute(out).c_str());
  return 0;
}
