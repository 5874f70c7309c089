#include "morvix/capture/audio_placement.h"

#include <algorithm>

namespace morvix::capture {
namespace {

double usable_freq(double freq) { return freq >= 2.0 ? freq : 1.0; }

// Counter values are unsigned; a track can start before the first frame, so the difference is
// taken modulo 2^64 and read as signed. That is exact for any span below 2^63 ticks, where
// subtracting the two values as doubles would lose ticks on large counters.
double signed_ticks(uint64_t a, uint64_t b) { return static_cast<double>(static_cast<int64_t>(a - b)); }

double source_start(uint64_t c, uint64_t first_qpc, double freq, std::span<const PauseTicks> pauses) {
  return signed_ticks(c, first_qpc) / freq - paused_before(c, pauses, freq);
}

}  // namespace

double paused_before(uint64_t c, std::span<const PauseTicks> pauses, double freq) {
  uint64_t ticks = 0;
  for (const auto& [paused, resumed] : pauses) {
    const uint64_t upto = std::min(c, resumed);
    if (upto > paused) ticks += upto - paused;
  }
  return static_cast<double>(ticks) / usable_freq(freq);
}

std::vector<audio::AudioSegment> place_audio_segments(std::span<const audio::AudioTrack> tracks,
                                                      uint64_t first_qpc, double freq,
                                                      std::span<const PauseTicks> pauses, double total) {
  freq = usable_freq(freq);
  std::vector<audio::AudioSegment> out;
  out.reserve(tracks.size());
  for (const audio::AudioTrack& track : tracks) {
    out.push_back({track.path, source_start(track.start_qpc, first_qpc, freq, pauses), 0.0});
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const double end = i + 1 < out.size() ? out[i + 1].start : total;
    out[i].duration = std::max(end - out[i].start, kMinSegmentDuration);
  }
  return out;
}

}  // namespace morvix::capture
