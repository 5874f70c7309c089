/*
 * Paints a mouse cursor and press ripples straight into a frame of four-byte pixels, and tells
 * callers which rows and columns each drawing can touch. CursorTrack turns timed samples into a
 * position, which a caller can then pass to the drawing functions. Both drawing functions find a
 * pixel through pixel_at, blend its first three bytes and leave the fourth as it was. The span
 * functions repeat the geometry of the drawing functions, so a change to one side must be made on
 * the other too.
 */
#include <algorithm>
#include <cmath>

#include "morvix/overlay.h"

namespace morvix::overlay {
namespace {

// A corner as fractions of the box: u runs across its width and v down its height, so one shape
// serves any cursor size.
struct Vertex {
  double u;
  double v;
};

// The arrow in the unit box of the cursor, tip first.
constexpr Vertex kArrow[] = {{0.0, 0.0},   {0.0, 1.0},   {0.26, 0.76}, {0.42, 1.0},
                             {0.56, 0.92}, {0.40, 0.68}, {0.66, 0.68}};
constexpr double kBoxWidth = 0.66;  // of the arrow height
constexpr float kOutlineStrength = 0.55f;
constexpr float kOutline[3] = {18.0f, 14.0f, 12.0f};  // blue, green, red
// The centres of three equal slices of a cell. Used on both axes they give nine samples, which is
// why the coverage is divided by 9.
constexpr double kSubsamples[3] = {1.0 / 6.0, 0.5, 5.0 / 6.0};

constexpr double kRippleLife = 0.5;  // seconds
constexpr double kRippleStrength = 0.8;

// Positions this far out lie outside any frame, and beyond it a cell index would overflow.
constexpr double kFar = 4503599627370496.0;  // 2^52

// Every double that is later floored and cast to int64_t has to pass here first, since casting
// NaN, an infinity or a huge value is undefined.
bool usable(double v) { return std::isfinite(v) && std::fabs(v) < kFar; }

uint8_t store(float v) {
  // The negated test sends NaN to 0 together with the negatives. Fractions are cut off, not
  // rounded: 254.9 is stored as 254.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v);
}

// Even-odd rule: each edge crossed to the right of the point flips the result. For (0.1, 0.5) the
// left edge is crossed at u = 0, which is not to the right, and the edge from (0.66, 0.68) to the
// tip at about 0.485, which is: one flip, so inside.
bool inside_arrow(double u, double v) {
  bool in = false;
  constexpr size_t n = std::size(kArrow);
  for (size_t i = 0; i < n; ++i) {
    const Vertex a = kArrow[i];
    const Vertex b = kArrow[(i + 1) % n];
    // The first comparison skips horizontal edges, so the division by b.v - a.v never meets zero.
    if ((a.v > v) != (b.v > v) && u < a.u + (b.u - a.u) * (v - a.v) / (b.v - a.v)) in = !in;
  }
  return in;
}

// The byte offset of pixel (px, py), when its four bytes lie in the frame and the buffer.
bool pixel_at(int64_t px, int64_t py, uint32_t W, uint32_t H, size_t len, size_t& at) {
  if (px < 0 || py < 0 || px >= W || py >= H) return false;
  // Rows are taken as packed, W * 4 bytes each with no padding between them.
  const uint64_t i = (static_cast<uint64_t>(py) * W + static_cast<uint64_t>(px)) * 4;
  if (i + 4 > len) return false;
  at = i;
  return true;
}

}  // namespace

// The three arrays run in parallel, one index per sample. at() bisects on the times, so the
// samples must come in ascending order; nothing here sorts them.
CursorTrack::CursorTrack(std::span<const timeline::CursorPoint> samples) {
  t_.reserve(samples.size());
  x_.reserve(samples.size());
  y_.reserve(samples.size());
  for (const timeline::CursorPoint& s : samples) {
    t_.push_back(s.t);
    x_.push_back(s.x);
    y_.push_back(s.y);
  }
}

// Interpolates linearly between the two samples around t and holds the first or last position
// outside the track. With x = 10 at t = 1 and x = 30 at t = 3, t = 1.5 gives p = 0.25 and x = 15.
std::optional<CursorPos> CursorTrack::at(double t) const {
  const size_t n = t_.size();
  if (n == 0) return std::nullopt;
  if (t <= t_[0]) return CursorPos{x_[0], y_[0]};
  if (t >= t_[n - 1]) return CursorPos{x_[n - 1], y_[n - 1]};
  size_t lo = 0;
  size_t hi = n - 1;
  // The end checks above establish t_[lo] <= t < t_[hi], and each halving keeps it. Among samples
  // of equal time, lo settles on the last one.
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (t >= t_[mid])
      lo = mid;
    else
      hi = mid;
  }
  const double p = (t - t_[lo]) / std::max(t_[hi] - t_[lo], 1e-6);
  return CursorPos{x_[lo] + (x_[hi] - x_[lo]) * p, y_[lo] + (y_[hi] - y_[lo]) * p};
}

void draw_cursor(uint8_t* frame, size_t len, uint32_t W, uint32_t H, double x, double y, double h) {
  if (!frame || !(h > 0.0) || !usable(h) || !usable(x) || !usable(y)) return;
  const double bw = kBoxWidth * h;
  const int64_t cols = static_cast<int64_t>(std::ceil(bw)) + 3;
  const int64_t rows = static_cast<int64_t>(std::ceil(h)) + 3;
  const int64_t fx = static_cast<int64_t>(std::floor(x));
  const int64_t fy = static_cast<int64_t>(std::floor(y));

  // Only the cells whose pixels lie on the frame are drawn; their outline needs one more cell of
  // coverage around them. The rest of the grid is never computed.
  const int64_t c_first = std::clamp<int64_t>(-fx, 0, cols);
  // For fx = 90 and W = 100 this is 10, and for fx = -5 c_first is 5, so fx + c stays between 0
  // and W - 1.
  const int64_t c_last = std::clamp<int64_t>(static_cast<int64_t>(W) - fx, 0, cols);  // exclusive
  const int64_t r_first = std::clamp<int64_t>(-fy, 0, rows);
  const int64_t r_last = std::clamp<int64_t>(static_cast<int64_t>(H) - fy, 0, rows);
  if (c_first >= c_last || r_first >= r_last) return;
  const int64_t gc0 = std::max<int64_t>(c_first - 1, 0);
  const int64_t gc1 = std::min<int64_t>(c_last + 1, cols);
  const int64_t gr0 = std::max<int64_t>(r_first - 1, 0);
  const int64_t gr1 = std::min<int64_t>(r_last + 1, rows);
  const int64_t gw = gc1 - gc0;
  std::vector<float> coverage(static_cast<size_t>(gw * (gr1 - gr0)), 0.0f);
  for (int64_t r = gr0; r < gr1; ++r) {
    for (int64_t c = gc0; c < gc1; ++c) {
      int counted = 0;
      for (double sy : kSubsamples) {
        const double v = (static_cast<double>(r) + sy) / h;
        if (v < 0.0 || v > 1.0) continue;
        for (double sx : kSubsamples) {
          const double u = (static_cast<double>(c) + sx) / bw;
          if (u >= 0.0 && u <= 1.0 && inside_arrow(u, v)) ++counted;
        }
      }
      coverage[(r - gr0) * gw + (c - gc0)] = static_cast<float>(counted) / 9.0f;
    }
  }
  // Takes grid coordinates and subtracts the origin of the stored part. The one-cell margin taken
  // above keeps the neighbour lookups below inside the vector.
  auto cov = [&](int64_t r, int64_t c) { return coverage[(r - gr0) * gw + (c - gc0)]; };

  for (int64_t r = r_first; r < r_last; ++r) {
    for (int64_t c = c_first; c < c_last; ++c) {
      size_t at = 0;
      if (!pixel_at(fx + c, fy + r, W, H, len, at)) continue;
      float outline = 0.0f;
      for (int64_t nr = std::max<int64_t>(r - 1, 0); nr <= std::min<int64_t>(r + 1, rows - 1); ++nr)
        for (int64_t nc = std::max<int64_t>(c - 1, 0); nc <= std::min<int64_t>(c + 1, cols - 1); ++nc)
          outline = std::max(outline, cov(nr, nc));
      uint8_t* p = frame + at;
      // The dark outline goes down before the white fill. A fully covered cell therefore ends at
      // 255 whatever lay beneath; the other order would darken the body.
      const float ao = kOutlineStrength * outline;
      if (ao > 0.0f)
        for (int k = 0; k < 3; ++k) p[k] = store(static_cast<float>(p[k]) * (1.0f - ao) + kOutline[k] * ao);
      const float a = cov(r, c);
      if (a > 0.0f)
        for (int k = 0; k < 3; ++k) p[k] = store(static_cast<float>(p[k]) * (1.0f - a) + 255.0f * a);
    }
  }
}

namespace {

// A ripple's radius and ring width on a canvas W pixels wide, at `p` of its life.
struct Ring {
  double r, w;
};
// w is the reach to each side of the radius. At W = 1920 the radius grows from 11.52 to 57.6 and w
// is 2.304; below about 1667 pixels the floor of 2 takes over.
Ring ring_at(double p, uint32_t W) {
  const double Wd = static_cast<double>(W);
  return {(0.006 + 0.024 * p) * Wd, std::max(0.0012 * Wd, 2.0)};
}

// Rows [floor(top), ceil(bottom)] of H, as a span.
RowSpan rows_between(double top, double bottom, uint32_t H) {
  const double Hd = static_cast<double>(H);
  const double a = std::clamp(std::floor(top), 0.0, Hd);
  // The added 1 makes the end exclusive: top 10.2 and bottom 12.5 give 10 to 14, which covers rows
  // 10 to 13.
  const double b = std::clamp(std::ceil(bottom) + 1.0, 0.0, Hd);
  if (!(a < b)) return {};
  return {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
}

}  // namespace

RowSpan cursor_rows(uint32_t H, double y, double h) {
  if (!(h > 0.0) || !usable(h) || !usable(y)) return {};
  // Rows floor(y) ... floor(y) + ceil(h) + 2, as draw_cursor's grid lays them.
  return rows_between(std::floor(y), std::floor(y) + std::ceil(h) + 2.0, H);
}

RowSpan cursor_cols(uint32_t W, double x, double h) {
  if (!(h > 0.0) || !usable(h) || !usable(x)) return {};
  // Columns floor(x) ... floor(x) + ceil(box width) + 2, as draw_cursor's grid lays them.
  return rows_between(std::floor(x), std::floor(x) + std::ceil(kBoxWidth * h) + 2.0, W);
}

RowSpan ripple_cols(uint32_t W, double cx, double age) {
  if (!(age >= 0.0 && age <= kRippleLife) || !usable(cx)) return {};
  const Ring g = ring_at(age / kRippleLife, W);
  return rows_between(cx - g.r - g.w, cx + g.r + g.w, W);
}

// Needs W as well as H, because the ring's size follows the canvas width even when rows are asked
// for.
RowSpan ripple_rows(uint32_t W, uint32_t H, double cy, double age) {
  if (!(age >= 0.0 && age <= kRippleLife) || !usable(cy)) return {};
  const Ring g = ring_at(age / kRippleLife, W);
  return rows_between(cy - g.r - g.w, cy + g.r + g.w, H);
}

void draw_ripple(uint8_t* frame, size_t len, uint32_t W, uint32_t H, double cx, double cy, double age) {
  if (!frame || !(age >= 0.0 && age <= kRippleLife) || !usable(cx) || !usable(cy)) return;
  const double p = age / kRippleLife;
  const double Wd = static_cast<double>(W);
  const auto [r, w] = ring_at(p, W);
  // Clamped before the conversion, so a press far outside the frame cannot overflow an index.
  const double c0 = std::clamp(std::floor(cx - r - w), 0.0, Wd);
  // The low bound of -1 leaves c1 below c0 for a ring wholly left of the frame, and keeps the
  // clamp's bounds in order when W is 0.
  const double c1 = std::clamp(std::ceil(cx + r + w), -1.0, Wd - 1.0);
  const double Hd = static_cast<double>(H);
  const double r0 = std::clamp(std::floor(cy - r - w), 0.0, Hd);
  const double r1 = std::clamp(std::ceil(cy + r + w), -1.0, Hd - 1.0);
  if (!(c0 < c1) || !(r0 < r1)) return;
  const float strength = static_cast<float>((1.0 - p) * kRippleStrength);
  for (int64_t py = static_cast<int64_t>(r0); py <= static_cast<int64_t>(r1); ++py) {
    for (int64_t px = static_cast<int64_t>(c0); px <= static_cast<int64_t>(c1); ++px) {
      const double dx = static_cast<double>(px) - cx;
      const double dy = static_cast<double>(py) - cy;
      // Distance from the circle of radius r, not from its centre. Opacity falls linearly from
      // there to zero at w: halfway through the life the strength is 0.4, and a pixel at d = w / 2
      // gets 0.2.
      const double d = std::fabs(std::sqrt(dx * dx + dy * dy) - r);
      size_t at = 0;
      if (d > w || !pixel_at(px, py, W, H, len, at)) continue;
      const float a = static_cast<float>(1.0 - d / w) * strength;
      uint8_t* q = frame + at;
      for (int k = 0; k < 3; ++k) q[k] = store(static_cast<float>(q[k]) * (1.0f - a) + 255.0f * a);
    }
  }
}

}  // namespace morvix::overlay
