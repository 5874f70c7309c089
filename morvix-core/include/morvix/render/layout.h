// Where everything lies on an export canvas, and which source pixels feed each canvas pixel.
// Pure arithmetic in 64-bit floats: round() is to nearest with halves away from zero, and halving an
// integer difference rounds down, so the export and its tests agree to the pixel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace morvix::render {

// Where the camera picture goes. The values are the stored byte.
enum class CamLayout : uint8_t {
  overlay = 0,  // a small box at the bottom right, over the screen layer
  split = 1,    // screen layer in the left half, camera in the right half
  full = 2,     // camera over the whole canvas, no screen layer
};

struct CanvasLayout {
  uint32_t W = 0;  // canvas width and height, even
  uint32_t H = 0;
  double pad = 0.0;  // margin in pixels, a whole number
  bool screen_on = true;
  bool split = false;
  uint64_t rw = 2;  // screen-layer rectangle, at least 2 x 2
  uint64_t rh = 2;
  int32_t x0 = 0;
  int32_t y0 = 0;
  bool operator==(const CanvasLayout&) const = default;
};

// One output sample: the weighted sum of four source samples. The indices are already clamped to
// the source range, so a pass never looks outside it.
struct Tap4 {
  std::array<uint64_t, 4> idx{};
  std::array<float, 4> w{};
  bool operator==(const Tap4&) const = default;
};

using TapTable = std::vector<Tap4>;

// The screen layer's tables for one frame: x over source columns (rw entries), y over source rows
// (rh entries), and the band of source rows that y reads (first and last, inclusive).
struct ScreenTaps {
  TapTable x;
  TapTable y;
  uint64_t band_first = 0;
  uint64_t band_last = 0;
};

struct CamGeom {
  int32_t x = 0;  // camera box on the canvas
  int32_t y = 0;
  uint64_t w = 0;
  uint64_t h = 0;
  uint64_t crop_w = 0;  // the part of the camera picture shown
  uint64_t crop_h = 0;
  uint64_t crop_x = 0;
  uint64_t crop_y = 0;
  double radius = 0.0;  // overlay and split only
  bool full = false;    // no mask, no blend, no shadow
  TapTable taps_x;      // w entries over camera columns
  TapTable taps_y;      // h entries over the crop_h rows of the camera layer
};

// Round to nearest, halves away from zero (std::round), kept in one place so every caller agrees.
double round_half_away(double v);

// The canvas and the screen-layer rectangle. `camera` is the camera layout, or none without a camera.
CanvasLayout canvas_layout(uint32_t canvas_w, uint32_t canvas_h, double padding, uint32_t sw, uint32_t sh,
                           std::optional<CamLayout> camera);

// The camera box, its crop and its two tap tables; fixed for a whole render.
CamGeom build_cam_geom(const CanvasLayout& canvas, uint32_t cam_w, uint32_t cam_h, CamLayout layout,
                       bool linear_filter);

// The screen layer's tables for the zoom state (cx, cy, zoom): the source point shown at the
// rectangle's centre and the magnification over the plain fit. The second form refills `out`, so
// a frame loop keeps its allocations.
ScreenTaps screen_taps(const CanvasLayout& canvas, uint32_t sw, uint32_t sh, double cx, double cy,
                       double zoom, bool linear_filter);
void screen_taps(const CanvasLayout& canvas, uint32_t sw, uint32_t sh, double cx, double cy, double zoom,
                 bool linear_filter, ScreenTaps& out);

// Catmull-Rom (a = -0.5) weights for the fraction t, or 2-tap linear ones; never normalised.
std::array<float, 4> tap_weights(float t, bool linear_filter);

// The entry for source position p (index space: 3.0 is exactly pixel 3) over n source pixels.
// With n = 0 there is nothing to read: every weight is 0.
Tap4 tap_entry(double p, uint64_t n, bool linear_filter);

}  // namespace morvix::render
