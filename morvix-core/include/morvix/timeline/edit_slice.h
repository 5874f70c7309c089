// One kept interval of the source as the editor page cuts it. Shared by the edits document, the
// slice normalisation and the subtitle mapping, so it lives in a header of its own that each of
// them includes.
#pragma once

namespace morvix::timeline {

// Source seconds and a playback speed. Reading and writing test nothing about the values:
// `normalize_slices` cleans them wherever they are used.
struct EditSlice {
  double start = 0.0;
  double end = 0.0;
  double speed = 1.0;
  bool operator==(const EditSlice&) const = default;
};

}  // namespace morvix::timeline
