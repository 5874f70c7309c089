// Edit slices on the output time line: the export's frame loop and audio, and the subtitle
// mapping, all work from the normalised form.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "morvix/timeline/edit_slice.h"

namespace morvix::timeline {

// One slice on the output time line. A source second s inside it plays at output time
// out_start + (s - start) / speed.
struct MappedSlice {
  double out_start = 0.0;
  double start = 0.0;
  double end = 0.0;
  double speed = 1.0;
  bool operator==(const MappedSlice&) const = default;
};

inline constexpr double kMinSliceLength = 0.001;
inline constexpr double kMinSpeed = 0.25;
inline constexpr double kMaxSpeed = 4.0;

// Clamps each slice to [0, duration], drops those shorter than a millisecond, clamps speeds to
// [0.25, 4], orders them by start (stable; overlaps are kept and play twice) and gives each its
// output start. `duration` may be +infinity. Never empty: with no usable slice the whole source
// plays at normal speed.
std::vector<MappedSlice> normalize_slices(std::span<const EditSlice> slices, double duration);

// Output length of one slice: (end - start) / speed.
inline double out_length(const MappedSlice& s) { return (s.end - s.start) / s.speed; }

// The source time shown at output time `t_out`: the first slice (in list order) that has not
// ended by t_out, at start + max(t_out - out_start, 0) * speed. Nothing once every slice has
// ended. `slices` must come from normalize_slices (output ends ascending).
std::optional<double> source_time_at(std::span<const MappedSlice> slices, double t_out);

}  // namespace morvix::timeline
