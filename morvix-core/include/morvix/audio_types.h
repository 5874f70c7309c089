// The recorded sound segments of a take, as the recording hands them to placement and mix.
#pragma once

#include <cstdint>
#include <filesystem>

namespace morvix::audio {

// One finished capture thread: one WAV segment.
struct AudioTrack {
  std::filesystem::path path;  // capture.sys{N}.wav or capture.mic{N}.wav
  uint64_t start_qpc = 0;      // counter value right after the capture stream started; 0 when unknown
  uint64_t frames = 0;         // sample frames in the file
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

// A WAV segment placed on the source time line.
struct AudioSegment {
  std::filesystem::path path;
  double start = 0.0;     // source seconds of the first sample; negative when it began before the first frame
  double duration = 0.0;  // at least 0.2
};

}  // namespace morvix::audio
