/*
 * Works out where the screen picture and the camera picture sit on the canvas, and which source
 * pixels feed each output column and row. canvas_layout runs first, because its result is the
 * input of both build_cam_geom and screen_taps. Those two map the centre of each output pixel back
 * to a source position and pass it to tap_entry, which gives four clamped indices and their
 * weights. The row kernels in pixels.cpp then read these tables. No state is kept between calls.
 */
#include "morvix/render/layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvix::render {
namespace {

// A float turned into an unsigned size: cut towards zero, negative and not-a-number give 0.
uint64_t to_size(double v) {
  // Negated so that not-a-number, which fails every comparison, leaves here too instead of
  // reaching the cast, where it would be undefined.
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// A float turned into a canvas position: cut towards zero, limited to 32 bits, not-a-number gives 0.
int32_t to_pos(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// (a - b) / 2 rounded down, limited to 32 bits.
int32_t half_difference(uint64_t a, uint64_t b) {
  // 128 bits, since the difference of two unsigned 64-bit values may not fit a signed 64-bit one.
  const __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
  __int128 h = d / 2;
  // Division cuts towards zero, so an odd negative difference needs one more step down: 5 - 8 = -3
  // gives -1, then -2.
  if (d < 0 && d % 2 != 0) --h;
  return static_cast<int32_t>(
      std::clamp<__int128>(h, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// floor(p) as a signed 64-bit integer: not-a-number gives 0, values past the range its ends.
int64_t floor_index(double p) {
  if (std::isnan(p)) return 0;
  const double f = std::floor(p);
  if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

}  // namespace

double round_half_away(double v) { return std::round(v); }

// Padding is a fraction of the canvas width and is used on all sides. Example without a camera:
// 1920x1080, padding 0.05 and a 1920x1080 source give pad 96, k = min(0.9, 0.822), a box of
// 1579x888 and a corner at (170, 96).
CanvasLayout canvas_layout(uint32_t canvas_w, uint32_t canvas_h, double padding, uint32_t sw, uint32_t sh,
                           std::optional<CamLayout> camera) {
  CanvasLayout c;
  // Made even because the I420 conversion refuses odd sizes.
  c.W = canvas_w & ~1u;
  c.H = canvas_h & ~1u;
  const double W = c.W;
  const double H = c.H;
  c.pad = round_half_away(padding * W);
  c.screen_on = camera != CamLayout::full;
  c.split = camera == CamLayout::split;
  // In a split the screen ends at W/2 - pad/2 and the camera starts at W/2 + pad/2, leaving a gap
  // of one pad.
  const double avail_w = c.split ? 0.5 * W - 1.5 * c.pad : W - 2.0 * c.pad;
  const double avail_h = H - 2.0 * c.pad;
  const double k = std::fmin(avail_w / sw, avail_h / sh);
  // Padding that uses up the canvas makes k negative; to_size turns that into 0 and the floor
  // keeps a 2-pixel box.
  c.rw = std::max<uint64_t>(2, to_size(round_half_away(k * sw)));
  c.rh = std::max<uint64_t>(2, to_size(round_half_away(k * sh)));
  c.x0 = c.split ? to_pos(c.pad) : half_difference(c.W, c.rw);
  c.y0 = half_difference(c.H, c.rh);
  return c;
}

CamGeom build_cam_geom(const CanvasLayout& canvas, uint32_t cam_w, uint32_t cam_h, CamLayout layout,
                       bool linear_filter) {
  CamGeom g;
  const double W = canvas.W;
  const double H = canvas.H;
  const double pad = canvas.pad;
  const double ar = static_cast<double>(cam_w) / static_cast<double>(cam_h);
  switch (layout) {
    case CamLayout::overlay: {
      const double m = 0.8 * pad;
      double w0 = 0.24 * W;
      double h0 = w0 / ar;
      // A tall camera is limited by height instead: on 1920x1080 a 3:4 picture would be 614.4
      // high, so it becomes 345.6 high and 259.2 wide.
      if (h0 > 0.32 * H) {
        h0 = 0.32 * H;
        w0 = h0 * ar;
      }
      g.x = to_pos(round_half_away(W - m - w0));
      g.y = to_pos(round_half_away(H - m - h0));
      g.w = std::max<uint64_t>(8, to_size(round_half_away(w0)));
      g.h = std::max<uint64_t>(8, to_size(round_half_away(h0)));
      break;
    }
    case CamLayout::split:
      g.x = to_pos(round_half_away(0.5 * W + 0.5 * pad));
      g.y = to_pos(pad);
      g.w = std::max<uint64_t>(8, to_size(round_half_away(0.5 * W - 1.5 * pad)));
      g.h = std::max<uint64_t>(8, to_size(round_half_away(H - 2.0 * pad)));
      break;
    case CamLayout::full:
      g.full = true;
      g.w = canvas.W;
      g.h = canvas.H;
      break;
  }
  if (!g.full) g.radius = std::max(6.0, 0.07 * static_cast<double>(std::min(g.w, g.h)));

  const double a = static_cast<double>(g.w) / static_cast<double>(g.h);
  // The picture fills the box by losing its excess, evenly on both sides: 1280x720 in a square box
  // keeps 720x720 from column 280.
  if (ar > a) {
    g.crop_h = cam_h;
    g.crop_w = std::max<uint64_t>(2, to_size(round_half_away(a * cam_h)));
  } else {
    g.crop_w = cam_w;
    g.crop_h = std::max<uint64_t>(2, to_size(round_half_away(cam_w / a)));
  }
  // The floor of 2 cannot hold for a camera picture under 2 pixels: the crop never leaves the picture.
  g.crop_w = std::min<uint64_t>(g.crop_w, cam_w);
  g.crop_h = std::min<uint64_t>(g.crop_h, cam_h);
  // The crop is no larger than the picture by now, so neither difference is negative and the casts
  // cannot wrap.
  g.crop_x = static_cast<uint64_t>(half_difference(cam_w, g.crop_w));
  g.crop_y = static_cast<uint64_t>(half_difference(cam_h, g.crop_h));

  g.taps_x.resize(g.w);
  // (j + 0.5) * crop / box, then the crop's corner: the order of the operations is kept as written.
  for (uint64_t j = 0; j < g.w; ++j)
    g.taps_x[j] =
        tap_entry((static_cast<double>(j) + 0.5) * static_cast<double>(g.crop_w) / static_cast<double>(g.w) +
                      static_cast<double>(g.crop_x) - 0.5,
                  cam_w, linear_filter);
  // Unlike the columns, rows are counted from the top of the crop: resample_camera_rows already
  // starts reading at crop_y, so adding it here would shift the picture twice.
  g.taps_y.resize(g.h);
  for (uint64_t i = 0; i < g.h; ++i)
    g.taps_y[i] = tap_entry(
        (static_cast<double>(i) + 0.5) * static_cast<double>(g.crop_h) / static_cast<double>(g.h) - 0.5,
        g.crop_h, linear_filter);
  return g;
}

// Source point (cx, cy) lands on the centre of the box, and s is output pixels per source pixel,
// taken from the widths for both axes. With rw 1000, sw 2000, zoom 2 and cx 1000, s is 1 and
// column 0 reads position 500. Resizing `out` lets a caller reuse its storage from frame to frame.
void screen_taps(const CanvasLayout& canvas, uint32_t sw, uint32_t sh, double cx, double cy, double zoom,
                 bool linear_filter, ScreenTaps& out) {
  const double rw = static_cast<double>(canvas.rw);
  const double rh = static_cast<double>(canvas.rh);
  const double s = (rw / sw) * zoom;
  out.x.resize(canvas.rw);
  for (uint64_t i = 0; i < canvas.rw; ++i)
    out.x[i] = tap_entry((static_cast<double>(i) + 0.5 - rw / 2.0) / s + cx - 0.5, sw, linear_filter);
  out.y.resize(canvas.rh);
  uint64_t first = std::numeric_limits<uint64_t>::max();
  uint64_t last = 0;
  for (uint64_t j = 0; j < canvas.rh; ++j) {
    const Tap4 e = tap_entry((static_cast<double>(j) + 0.5 - rh / 2.0) / s + cy - 0.5, sh, linear_filter);
    // The indices of an entry never decrease, so its first and last bound the rows it reads. The
    // band includes both ends and limits which source rows the horizontal pass must make.
    first = std::min(first, e.idx[0]);
    last = std::max(last, e.idx[3]);
    out.y[j] = e;
  }
  out.band_first = out.y.empty() ? 0 : first;
  out.band_last = last;
}

ScreenTaps screen_taps(const CanvasLayout& canvas, uint32_t sw, uint32_t sh, double cx, double cy,
                       double zoom, bool linear_filter) {
  ScreenTaps out;
  screen_taps(canvas, sw, sh, cx, cy, zoom, linear_filter, out);
  return out;
}

// t is the distance from the second tap towards the third. The cubic weights sum to 1 but the
// outer ones can be negative (t = 0.5 gives -0.0625, 0.5625, 0.5625, -0.0625), so a result may
// leave 0..255 and store_channel has to limit it.
std::array<float, 4> tap_weights(float t, bool linear_filter) {
  if (linear_filter) return {0.0f, 1.0f - t, t, 0.0f};
  const float t2 = t * t;
  const float t3 = t2 * t;
  return {-0.5f * t3 + t2 - 0.5f * t, 1.5f * t3 - 2.5f * t2 + 1.0f, -1.5f * t3 + 2.0f * t2 + 0.5f * t,
          0.5f * t3 - 0.5f * t2};
}

Tap4 tap_entry(double p, uint64_t n, bool linear_filter) {
  Tap4 e;
  if (n == 0) return e;
  const int64_t q = floor_index(p);
  // A position that is not a number or lies past the 64-bit range has no usable fraction; taking
  // the clamped pixel itself keeps infinities and not-a-number out of the weights.
  const bool usable = std::isfinite(p) && std::fabs(p) < 9.0e18;
  const float t = usable ? static_cast<float>(p - static_cast<double>(q)) : 0.0f;
  // q may be at either end of the 64-bit range, where adding k - 1 would overflow without the
  // wider type.
  const __int128 hi = static_cast<__int128>(n) - 1;
  for (int k = 0; k < 4; ++k)
    e.idx[k] = static_cast<uint64_t>(std::clamp<__int128>(static_cast<__int128>(q) + k - 1, 0, hi));
  e.w = tap_weights(t, linear_filter);
  return e;
}

}  // namespace morvix::render
