// The automatic zoom track: keyframes built from the presses of a take. The export and the
// preview page evaluate the same keyframes with the same rule, so both show the same motion.
#pragma once

#include <cstdint>
#include <vector>

#include "morvix/timeline/events.h"

namespace morvix::timeline {

inline constexpr double kGroupTimeGap = 2.5;       // seconds after the group's latest press
inline constexpr double kGroupDistance = 150.0;    // pixels from the group's mean position
inline constexpr double kSmallZoom = 1.9;          // groups of one or two presses
inline constexpr double kLargeZoom = 2.4;          // three presses or more
inline constexpr double kLeadIn = 0.05;            // zoom-in starts this long before the first press
inline constexpr double kGapAfterPrevious = 0.02;  // ... and this long after the previous zoom-out
inline constexpr double kTransition = 0.4;         // zoom-in and zoom-out
inline constexpr double kHoldAfterLast = 0.55;
inline constexpr double kMinHold = 0.3;
inline constexpr double kSpacingStep = 0.001;
inline constexpr double kMinSpan = 1e-6;

// One point of the track: the frame pixel at the centre of the view, and the magnification.
struct Keyframe {
  double t = 0.0;
  double cx = 0.0;
  double cy = 0.0;
  double zoom = 1.0;
  bool operator==(const Keyframe&) const = default;
};

// A run of presses zoomed as one. While grouping, x and y are sums; afterwards, means.
struct ClickGroup {
  double first_t = 0.0;
  double last_t = 0.0;
  double x = 0.0;
  double y = 0.0;
  uint64_t count = 0;
  bool operator==(const ClickGroup&) const = default;
};

struct Focus {
  double cx = 0.0;
  double cy = 0.0;
  double zoom = 1.0;
  bool operator==(const Focus&) const = default;
};

// Keeps a view zoomed by `zoom` inside a frame of width x height; the zoom comes back unchanged.
// An axis that the view covers whole (zoom at most 1, or a zero dimension) centres on the frame.
Focus clamp_focus(uint32_t width, uint32_t height, double x, double y, double zoom);

struct CameraTrack {
  std::vector<Keyframe> keyframes;  // ascending, strictly increasing times
  std::vector<ClickGroup> groups;   // ascending by first press
  uint32_t width = 0;
  uint32_t height = 0;

  // Groups the presses (any button) of `doc.clicks` and gives each group a zoom-in, a hold and a
  // zoom-out. Never empty: a take without presses keeps the whole frame.
  static CameraTrack from_clicks(const EventsDoc& doc);

  // The camera at source time t: the first keyframe before it, the last after it, and an
  // ease-in-out cubic between the two keyframes around t.
  Focus eval(double t) const;
};

}  // namespace morvix::timeline
