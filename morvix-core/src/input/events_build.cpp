/*
 * Turns raw pointer samples into an events document, with positions in frame pixels and times in
 * seconds from the start, pauses taken out. A single pass compares each good sample with the one
 * before it, so samples must come in time order. Samples inside a pause emit nothing but still
 * update the state used for that comparison.
 */
#include <algorithm>
#include <climits>

#include "morvix/common/clock.h"
#include "morvix/input.h"

namespace morvix::input {

namespace {

constexpr uint64_t kMinPointGapMs = 33;

// Counts only the part of each pause before q: at 100 ticks a second, a pause from 200 to 300
// gives 0.5 s at q = 250. Overlapping pauses would be counted twice.
double paused_before(uint64_t q, const std::vector<Pause>& pauses, double freq) {
  double total = 0.0;
  for (const auto& [start, end] : pauses) {
    const uint64_t upto = std::min(q, end);
    if (upto > start) total += double(upto - start) / freq;
  }
  return total;
}

double take_time(uint64_t q, uint64_t start_qpc, const std::vector<Pause>& pauses, double freq) {
  const double since = q >= start_qpc ? double(q - start_qpc) / freq : 0.0;
  return std::max(since - paused_before(q, pauses, freq), 0.0);
}

// Both ends are exclusive, so a sample exactly at the start or end of a pause is kept.
bool inside_pause(uint64_t q, const std::vector<Pause>& pauses) {
  for (const auto& [start, end] : pauses)
    if (start < q && q < end) return true;
  return false;
}

}  // namespace

timeline::EventsDoc build_events_doc(const std::vector<InputSample>& samples, uint64_t start_qpc,
                                     uint64_t qpc_freq, const std::vector<Pause>& pauses, uint32_t frame_w,
                                     uint32_t frame_h, const timeline::WindowInfo& window) {
  // A frequency of 0 would divide by zero below.
  const uint64_t freq = std::max<uint64_t>(qpc_freq, 1);
  const double freq_f = double(freq);
  // In 64 bits, so that no rectangle on any desktop can overflow the offsets. The frame lies
  // centred in the rectangle; the rectangle's corner is where the window was at each reading.
  const int64_t centre_x = (int64_t(window.width) - int64_t(frame_w)) / 2;
  const int64_t centre_y = (int64_t(window.height) - int64_t(frame_h)) / 2;

  timeline::EventsDoc doc;
  doc.version = 1;
  doc.sample_hz = 120;
  doc.frame = {frame_w, frame_h};
  doc.window = window;
  doc.samples.reserve(samples.size() / 2 + 8);

  bool first = true;
  int64_t prev_x = 0, prev_y = 0;
  uint8_t prev_buttons = 0;
  uint64_t last_point_qpc = 0;
  static constexpr const char* kButtons[] = {"left", "right", "middle"};

  for (const InputSample& s : samples) {
    // A failed reading leaves the previous state alone, so the next good one is compared with the
    // last good one.
    if (!s.ok) continue;
    const uint64_t q = static_cast<uint64_t>(s.qpc);
    const int64_t rel_x = int64_t(s.x) - (s.origin ? int64_t(s.origin->first) : int64_t(window.left));
    const int64_t rel_y = int64_t(s.y) - (s.origin ? int64_t(s.origin->second) : int64_t(window.top));
    if (!inside_pause(q, pauses)) {
      // A pointer outside the frame is held at its edge; the upper limit is the frame width
      // itself, not the width less one.
      const auto px = static_cast<int32_t>(
          std::clamp<int64_t>(rel_x - centre_x, 0, std::min<int64_t>(frame_w, INT32_MAX)));
      const auto py = static_cast<int32_t>(
          std::clamp<int64_t>(rel_y - centre_y, 0, std::min<int64_t>(frame_h, INT32_MAX)));
      // A still pointer also gets a point once 33 ms have passed since the last. The first test
      // keeps the unsigned difference from wrapping, and 128 bits keep the product from
      // overflowing.
      const bool late =
          q > last_point_qpc && (unsigned __int128)(q - last_point_qpc) * 1000 / freq >= kMinPointGapMs;
      // Moved on the picture: the pointer, or the window under a still pointer.
      const bool moved = rel_x != prev_x || rel_y != prev_y;
      // Real times are never negative, so -1 marks a time not yet computed; a click without a new
      // point computes it below.
      double t = -1.0;
      if (first || moved || late) {
        t = take_time(q, start_qpc, pauses, freq_f);
        doc.samples.push_back({t, px, py});
        last_point_qpc = q;
      }
      // The first good sample only sets the baseline: a button already held then is not a click.
      if (!first) {
        for (int bit = 0; bit < 3; ++bit) {
          const uint8_t mask = uint8_t(1u << bit);
          // Each changed button gives its own entry. Going from left held to right held emits a
          // left release and a right press with the same time.
          if ((prev_buttons & mask) == (s.buttons & mask)) continue;
          if (t < 0.0) t = take_time(q, start_qpc, pauses, freq_f);
          doc.clicks.push_back({t, px, py, kButtons[bit], (s.buttons & mask) != 0});
        }
      }
    }
    // Also runs for samples inside a pause, so a button pressed there is not reported as a click
    // when the take resumes.
    prev_x = rel_x;
    prev_y = rel_y;
    prev_buttons = s.buttons;
    first = false;
  }
  return doc;
}

}  // namespace morvix::input
