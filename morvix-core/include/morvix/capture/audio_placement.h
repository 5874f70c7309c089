// Places the recorded WAV segments of one sound source on the take's source time line.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "morvix/audio_types.h"

namespace morvix::capture {

// Every segment lasts at least this long, even when its successor follows at once.
inline constexpr double kMinSegmentDuration = 0.2;

// One pause of the recording: counter value when it began, counter value at the resume.
using PauseTicks = std::pair<uint64_t, uint64_t>;

// Seconds of pause before counter value `c`: each pause counts up to min(c, resume).
double paused_before(uint64_t c, std::span<const PauseTicks> pauses, double freq);

// One segment per track, in the given (recording) order. A segment starts at its track's counter
// value minus the first frame's, less the paused time before it, and runs until the next segment
// starts (the last one until `total` seconds), at least 0.2 s. `freq` below 2 counts as 1. Reads
// only `path` and `start_qpc` of each track.
std::vector<audio::AudioSegment> place_audio_segments(std::span<const audio::AudioTrack> tracks,
                                                      uint64_t first_qpc, double freq,
                                                      std::span<const PauseTicks> pauses, double total);

}  // namespace morvix::capture
