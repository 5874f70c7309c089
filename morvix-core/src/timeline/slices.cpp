#include "morvix/timeline/slices.h"

#include <algorithm>

namespace morvix::timeline {

std::vector<MappedSlice> normalize_slices(std::span<const EditSlice> slices, double duration) {
  std::vector<MappedSlice> out;
  out.reserve(slices.size());
  for (const EditSlice& s : slices) {
    const double start = std::max(s.start, 0.0);
    const double end = std::min(s.end, duration);
    // Written as "not at least" so that a NaN bound drops the slice instead of poisoning every
    // later output time.
    if (!(end - start >= kMinSliceLength)) continue;
    out.push_back({0.0, start, end, std::clamp(s.speed, kMinSpeed, kMaxSpeed)});
  }
  if (out.empty()) return {MappedSlice{0.0, 0.0, duration, 1.0}};
  std::stable_sort(out.begin(), out.end(),
                   [](const MappedSlice& a, const MappedSlice& b) { return a.start < b.start; });
  double running = 0.0;
  for (MappedSlice& s : out) {
    s.out_start = running;
    running += out_length(s);
  }
  return out;
}

std::optional<double> source_time_at(std::span<const MappedSlice> slices, double t_out) {
  // Output ends never decrease along a normalised list (each slice starts where the previous one
  // ended), so the first slice not yet ended is found by bisection.
  auto it = std::partition_point(slices.begin(), slices.end(), [t_out](const MappedSlice& s) {
    return !(t_out < s.out_start + out_length(s));
  });
  if (it == slices.end()) return std::nullopt;
  return it->start + std::max(t_out - it->out_start, 0.0) * it->speed;
}

}  // namespace morvix::timeline
