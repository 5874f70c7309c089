// The cursor and the click ripples of an export. The recording leaves the system cursor out, so the
// export draws its own arrow, and a ring for each press, into every composed frame.
//
// Frames are BGRA, 4 bytes per pixel, rows top to bottom, W x 4 bytes per row. Drawing changes only
// the three colour bytes; the alpha byte is never written. Whatever falls outside the frame (or
// outside `len` bytes) is clipped pixel by pixel; nothing wraps into a neighbouring row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvix/timeline/events.h"

namespace morvix::overlay {

struct CursorPos {
  double x = 0.0;  // source frame pixels
  double y = 0.0;
  bool operator==(const CursorPos&) const = default;
};

// The cursor samples of a take, in document order (increasing time), one entry per sample.
class CursorTrack {
 public:
  CursorTrack() = default;
  explicit CursorTrack(std::span<const timeline::CursorPoint> samples);

  // The position at source time t: the first sample before it, the last after it, and a straight
  // line between the two samples around it. None only for an empty track.
  std::optional<CursorPos> at(double t) const;

  const std::vector<double>& t() const { return t_; }
  const std::vector<double>& x() const { return x_; }
  const std::vector<double>& y() const { return y_; }

 private:
  std::vector<double> t_;
  std::vector<double> x_;
  std::vector<double> y_;
};

// A white arrow with a dark outline, its tip at the top-left corner of the pixel holding (x, y),
// h canvas pixels high. A height of 0 or less draws nothing.
void draw_cursor(uint8_t* frame, size_t len, uint32_t W, uint32_t H, double x, double y, double h);

// One white ring for a press at (cx, cy), `age` seconds after it: it grows and fades over half a
// second. Outside 0 <= age <= 0.5 nothing is drawn.
void draw_ripple(uint8_t* frame, size_t len, uint32_t W, uint32_t H, double cx, double cy, double age);

// Frame rows [first, last), within 0 ... H, outside which the drawing with the same arguments
// changes nothing.
struct RowSpan {
  uint32_t first = 0;
  uint32_t last = 0;
};
RowSpan cursor_rows(uint32_t H, double y, double h);
RowSpan ripple_rows(uint32_t W, uint32_t H, double cy, double age);
// The same for the frame's columns, within 0 ... W.
RowSpan cursor_cols(uint32_t W, double x, double h);
RowSpan ripple_cols(uint32_t W, double cx, double age);

}  // namespace morvix::overlay
