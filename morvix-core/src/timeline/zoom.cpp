#include "morvix/timeline/zoom.h"

#include <algorithm>
#include <cmath>

namespace morvix::timeline {
namespace {

double half(uint32_t dim) { return static_cast<double>(dim) * 0.5; }

double clamp_axis(uint32_t dim_px, double v, double zoom) {
  const double dim = static_cast<double>(dim_px);
  const double view = dim / zoom;
  if (view >= dim) return dim * 0.5;
  return std::clamp(v, view * 0.5, dim - view * 0.5);
}

// The page evaluates the same expressions in the same order, so results agree to the bit.
double ease(double p) {
  if (p < 0.5) return 4.0 * p * p * p;
  const double q = 2.0 - 2.0 * p;
  return 1.0 - q * q * q / 2.0;
}

Focus blend(const Keyframe& a, const Keyframe& b, double t) {
  const double span = std::max(b.t - a.t, kMinSpan);
  const double p = std::clamp((t - a.t) / span, 0.0, 1.0);
  const double e = ease(p);
  return {a.cx + (b.cx - a.cx) * e, a.cy + (b.cy - a.cy) * e, a.zoom + (b.zoom - a.zoom) * e};
}

Focus at(const Keyframe& k) { return {k.cx, k.cy, k.zoom}; }

}  // namespace

Focus clamp_focus(uint32_t width, uint32_t height, double x, double y, double zoom) {
  return {clamp_axis(width, x, zoom), clamp_axis(height, y, zoom), zoom};
}

CameraTrack CameraTrack::from_clicks(const EventsDoc& doc) {
  CameraTrack track;
  track.width = doc.frame.width;
  track.height = doc.frame.height;

  for (const ClickEvent& c : doc.clicks) {
    if (!c.down) continue;
    const double x = c.x;
    const double y = c.y;
    // Only the latest group is ever joined: a press back near an older group starts a new one.
    if (!track.groups.empty()) {
      ClickGroup& g = track.groups.back();
      const double n = static_cast<double>(g.count);
      const double dx = x - g.x / n;
      const double dy = y - g.y / n;
      if (c.t - g.last_t <= kGroupTimeGap && std::sqrt(dx * dx + dy * dy) <= kGroupDistance) {
        g.count += 1;
        g.x += x;
        g.y += y;
        g.last_t = c.t;
        continue;
      }
    }
    track.groups.push_back({c.t, c.t, x, y, 1});
  }

  const double mid_x = half(track.width);
  const double mid_y = half(track.height);
  if (track.groups.empty()) {
    track.keyframes.push_back({0.0, mid_x, mid_y, 1.0});
    return track;
  }

  for (ClickGroup& g : track.groups) {
    const double n = static_cast<double>(g.count);
    g.x /= n;
    g.y /= n;
  }
  std::stable_sort(track.groups.begin(), track.groups.end(),
                   [](const ClickGroup& a, const ClickGroup& b) { return a.first_t < b.first_t; });

  track.keyframes.reserve(1 + 4 * track.groups.size());
  track.keyframes.push_back({0.0, mid_x, mid_y, 1.0});
  double prev = 0.0;
  for (const ClickGroup& g : track.groups) {
    const double zoom = g.count >= 3 ? kLargeZoom : kSmallZoom;
    const Focus f = clamp_focus(track.width, track.height, g.x, g.y, zoom);
    const double c = std::max(g.first_t - kLeadIn, prev + kGapAfterPrevious);
    const double d = c + kTransition;
    const double e = std::max(g.last_t + kHoldAfterLast, d + kMinHold);
    track.keyframes.push_back({c, mid_x, mid_y, 1.0});
    track.keyframes.push_back({d, f.cx, f.cy, zoom});
    track.keyframes.push_back({e, f.cx, f.cy, zoom});
    track.keyframes.push_back({e + kTransition, mid_x, mid_y, 1.0});
    prev = e + kTransition;
  }
  std::stable_sort(track.keyframes.begin(), track.keyframes.end(),
                   [](const Keyframe& a, const Keyframe& b) { return a.t < b.t; });
  // Strictly increasing times; starting from 0 moves the leading keyframe to 0.001.
  double last = 0.0;
  for (Keyframe& k : track.keyframes) {
    if (k.t <= last) k.t = last + kSpacingStep;
    last = k.t;
  }
  return track;
}

Focus CameraTrack::eval(double t) const {
  const std::vector<Keyframe>& kf = keyframes;
  if (kf.empty()) return {half(width), half(height), 1.0};
  if (t <= kf.front().t) return at(kf.front());
  // The first pair a, b with a.t <= t <= b.t. On a sorted list that is the pair ending at the
  // first keyframe not before t, found by bisection; the check below confirms it and falls back
  // to the plain walk for anything else (a NaN time, an unsorted list).
  auto it =
      std::lower_bound(kf.begin() + 1, kf.end(), t, [](const Keyframe& k, double v) { return k.t < v; });
  if (it != kf.end() && (it - 1)->t <= t && t <= it->t) return blend(*(it - 1), *it, t);
  for (size_t i = 0; i + 1 < kf.size(); ++i) {
    if (kf[i].t <= t && t <= kf[i + 1].t) return blend(kf[i], kf[i + 1], t);
  }
  return at(kf.back());
}

}  // namespace morvix::timeline
