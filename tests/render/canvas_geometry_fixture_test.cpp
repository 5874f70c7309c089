// The shared canvas-geometry fixture (tests/fixtures/canvas_geometry_cases.json): the export's
// layout, camera box and cursor track as the code computes them, for the preview page's tests
// to hold its own values against. Regenerate with MORVIX_WRITE_FIXTURES=1.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "morvix/json/writer.h"
#include "morvix/overlay.h"
#include "morvix/render/layout.h"
#include "morvix/timeline/preview.h"

namespace morvix::render {
namespace {

// An empty layout means the take has no camera, and cam_w and cam_h then keep their zeros and are
// never read. The rows in cases() fill the fields by position, so a new field belongs at the end
// or every row has to change.
struct GeomCase {
  std::string name;
  uint32_t canvas_w, canvas_h;
  uint32_t src_w, src_h;
  std::optional<CamLayout> layout;
  uint32_t cam_w = 0, cam_h = 0;
};

// Names go into the JSON without escaping, so they must hold no quotes or backslashes. The odd
// canvas is passed on as it is, while the odd source is rounded down in fixture_text().
std::vector<GeomCase> cases() {
  return {
      {"landscape_1440", 2560, 1440, 1920, 1080, std::nullopt},
      {"landscape_720_half_down", 1280, 720, 1920, 1080, std::nullopt},
      {"portrait", 1080, 1920, 1920, 1080, std::nullopt},
      {"overlay_wide_camera", 2560, 1440, 1920, 1080, CamLayout::overlay, 1280, 720},
      {"overlay_tall_camera", 2560, 1440, 1920, 1080, CamLayout::overlay, 480, 640},
      {"split", 2560, 1440, 1920, 1080, CamLayout::split, 1280, 720},
      {"split_tall_camera", 2560, 1440, 1280, 800, CamLayout::split, 480, 640},
      {"full", 2560, 1440, 1920, 1080, CamLayout::full, 640, 480},
      {"odd_canvas", 1081, 721, 1920, 1080, std::nullopt},
      {"odd_source", 2560, 1440, 1919, 1079, CamLayout::overlay, 1280, 720},
  };
}

const char* layout_name(const std::optional<CamLayout>& l) {
  if (!l) return "none";
  switch (*l) {
    case CamLayout::overlay:
      return "overlay";
    case CamLayout::split:
      return "split";
    case CamLayout::full:
      return "full";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler that warns
  // about switches can point out a layout added later.
  return "none";
}

std::string num(double v) { return json::format_f64(v); }
std::string dec(uint64_t v) { return std::to_string(v); }
std::string sdec(int64_t v) { return std::to_string(v); }
std::string flag(bool b) { return b ? "true" : "false"; }

// A long take's cursor: a triangle wave, 120 samples a second, enough samples for the preview's
// description to send only every third one.
constexpr uint32_t kCursorSamples = 12000;
// The cast comes before the subtraction because unsigned arithmetic would wrap below 100. The
// result runs from 0 to 100: tri(0) is 100, tri(100) is 0 and tri(199) is 99.
int32_t tri(uint32_t j) { return std::abs(static_cast<int32_t>(j % 200) - 100); }
// The points span 100 seconds, with x in 100..400 and y in 200..400. The shift of 50 is a quarter
// of the wave, so x and y turn at different samples; sample 0 is (400, 300).
std::vector<timeline::CursorPoint> long_cursor() {
  std::vector<timeline::CursorPoint> out;
  for (uint32_t i = 0; i < kCursorSamples; ++i)
    out.push_back({i / 120.0, 100 + 3 * tri(i), 200 + 2 * tri(i + 50)});
  return out;
}

std::string fixture_text() {
  std::string s =
      "{\n  \"about\": \"Export geometry written by the C++ tests from render::canvas_layout and "
      "build_cam_geom. The export lays out the recorded size rounded down to even numbers, as "
      "render_export does; 'cam' is null without a camera. 'cursor' is a long take whose samples "
      "i = 0 .. n-1 are t = i / 120, x = 100 + 3 * tri(i), y = 200 + 2 * tri(i + 50), tri(j) = "
      "|j mod 200 - 100|; 'sent_stride' is the step of the samples the preview description keeps, "
      "and each probe is [t, x, y] of the export's cursor track over all samples.\",\n";
  s += "  \"cases\": [\n";
  const std::vector<GeomCase> all = cases();
  for (size_t n = 0; n < all.size(); ++n) {
    const GeomCase& c = all[n];
    // Clearing the lowest bit turns 1919 x 1079 into 1918 x 1078. The JSON still records the
    // unrounded size, so its reader has to do the same rounding.
    const uint32_t sw = c.src_w & ~1u;
    const uint32_t sh = c.src_h & ~1u;
    // The padding is written out again below as num(0.03); both must change together or the file
    // would describe another layout.
    const CanvasLayout l = canvas_layout(c.canvas_w, c.canvas_h, 0.03, sw, sh, c.layout);
    s += "    {\"name\": \"" + c.name + "\", \"canvas_w\": " + dec(c.canvas_w) +
         ", \"canvas_h\": " + dec(c.canvas_h) + ", \"padding\": " + num(0.03) +
         ", \"src_width\": " + dec(c.src_w) + ", \"src_height\": " + dec(c.src_h) + ",\n";
    s += "     \"cam_layout\": \"" + std::string(layout_name(c.layout)) + "\", \"camera\": ";
    s += c.layout ? "[" + dec(c.cam_w) + ", " + dec(c.cam_h) + "]" : std::string("null");
    s += ",\n     \"layout\": {\"W\": " + dec(l.W) + ", \"H\": " + dec(l.H) + ", \"pad\": " + num(l.pad) +
         ", \"screen_on\": " + flag(l.screen_on) + ", \"split\": " + flag(l.split) +
         ", \"rw\": " + dec(l.rw) + ", \"rh\": " + dec(l.rh) + ", \"x0\": " + sdec(l.x0) +
         ", \"y0\": " + sdec(l.y0) + "},\n";
    s += "     \"cam\": ";
    if (!c.layout) {
      s += "null";
    } else {
      // The camera box is computed from the layout just made, so it shares that layout's canvas
      // and padding.
      const CamGeom g = build_cam_geom(l, c.cam_w, c.cam_h, *c.layout, false);
      s += "{\"x\": " + sdec(g.x) + ", \"y\": " + sdec(g.y) + ", \"w\": " + dec(g.w) +
           ", \"h\": " + dec(g.h) + ", \"crop_x\": " + dec(g.crop_x) + ", \"crop_y\": " + dec(g.crop_y) +
           ", \"crop_w\": " + dec(g.crop_w) + ", \"crop_h\": " + dec(g.crop_h) +
           ", \"radius\": " + num(g.radius) + ", \"full\": " + flag(g.full) + "}";
    }
    // JSON allows no comma after the last element, hence the test on n.
    s += "}" + std::string(n + 1 < all.size() ? ",\n" : "\n");
  }
  s += "  ],\n";

  const std::vector<timeline::CursorPoint> samples = long_cursor();
  timeline::EventsDoc doc;
  doc.frame = {1920, 1080};
  doc.samples = samples;
  const timeline::PreviewInfo info = timeline::build_preview_info("capture.mp4", doc, "preview.mp4");
  // With sample 0 sent first, the second point's time times the sample rate is the step: 0.025 *
  // 120 gives 3. A list too short to have a second point counts as step 1.
  const double stride = info.cursor.size() > 1 ? info.cursor[1].t * 120.0 : 1.0;
  const overlay::CursorTrack track(samples);
  s += "  \"cursor\": {\"samples\": " + dec(kCursorSamples) + ", \"sent\": " + dec(info.cursor.size()) +
       ", \"sent_stride\": " + num(stride) + ",\n    \"probes\": [\n";
  std::vector<double> ts = {-1.0, 0.0};
  // Each round probes one sample exactly and one moment a third of the way to the next. As 131
  // leaves remainder 2 when divided by 3, successive probes fall at different offsets from the
  // samples kept at a step of 3.
  for (uint32_t i = 1; i < kCursorSamples; i += 131) {
    ts.push_back(i / 120.0);
    ts.push_back(i / 120.0 + 1.0 / 360.0);
  }
  ts.push_back((kCursorSamples - 1) / 120.0);
  // One second past the end, the counterpart of the probe at -1, so the file also pins what the
  // track gives outside its samples.
  ts.push_back(kCursorSamples / 120.0 + 1.0);
  for (size_t i = 0; i < ts.size(); ++i) {
    const auto p = track.at(ts[i]);
    s += "      [" + num(ts[i]) + ", " + num(p->x) + ", " + num(p->y) + "]" +
         (i + 1 < ts.size() ? ",\n" : "\n");
  }
  s += "    ]\n  }\n}\n";
  return s;
}

// A file that cannot be opened reads as empty text, so a missing fixture shows up as a mismatch.
// Binary mode keeps line endings as stored, since the comparison is byte for byte.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The preview page's tests read this file, so it must say what the export computes today.
TEST(CanvasGeometryFixture, MatchesTheCode) {
  const std::filesystem::path path = std::filesystem::path(MORVIX_FIXTURES) / "canvas_geometry_cases.json";
  const std::string generated = fixture_text();
  // Only the variable's presence counts, so even a value of 0 rewrites the file. The temporary
  // stream closes at the end of this statement, so the read below sees the complete text.
  if (std::getenv("MORVIX_WRITE_FIXTURES")) std::ofstream(path, std::ios::binary) << generated;
  EXPECT_EQ(read_text(path), generated)
      << "regenerate with MORVIX_WRITE_FIXTURES=1 test_render --gtest_filter=CanvasGeometryFixture.*";
}

}  // namespace
}  // namespace morvix::render
