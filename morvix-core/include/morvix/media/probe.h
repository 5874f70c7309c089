// What ffmpeg says about a file: its description (the standard error of `ffmpeg -i FILE`) read in
// one place, and the short probes built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvix/error.h"

namespace morvix::media {

using FrameSize = std::pair<uint32_t, uint32_t>;

// One line of the description that contains "Video:".
struct VideoLine {
  // The first word that is exactly "WxH" (digits only, each 1 to 99999). Files of our encoder
  // state their size so, the aspect ratio in the next word; "1280x720," does not qualify.
  std::optional<FrameSize> exact_size;
  // The last word that reads "WxH" once the characters around it are dropped ("640x480,",
  // "[1280x720]", "+640x+480"), each side at least 16: what a camera's video is read by.
  std::optional<FrameSize> loose_size;
  // The number before the last "fps" word that is 1 to 240.
  std::optional<double> fps;
  // The line, once trimmed, begins with "Stream #": a stream of the input, not a title or a path.
  bool stream = false;
  // The field after the codec in "Video: codec, pixel format, size, ...", commas inside
  // parentheses kept ("yuv420p(tv, bt709, progressive)"); empty when there is none.
  std::string pixel_format;
};

struct Description {
  // The first usable "Duration: HH:MM:SS.ss" field ("N/A" is none); a part that is no number
  // counts 0.
  std::optional<double> duration;
  // Lines that, once trimmed, begin with "Stream #" and contain ": Audio:". Titles and paths that
  // merely contain "Audio:" do not count.
  uint64_t audio_streams = 0;
  // In the order of the text; "Video:" is case-sensitive.
  std::vector<VideoLine> video;
};

// "a, b(c, d), e" split at the commas outside parentheses and brackets, each part trimmed: how the
// fields of a description line and the details of a pixel format are separated.
std::vector<std::string_view> description_fields(std::string_view s);

// Reads ffmpeg's description; the text is decoded as UTF-8 (invalid bytes replaced) first.
Description parse_description(std::string_view ffmpeg_text);

// The exact size of the first video line that has one.
std::optional<FrameSize> first_exact_size(const Description& description);

// The ffmpeg arguments after the program name that make it describe `media`. Pure.
std::vector<std::string> audio_probe_argv(const std::filesystem::path& media);

// How long count_audio_streams waits for ffmpeg to describe a file.
inline constexpr std::chrono::seconds kAudioProbeTimeout{30};

// The number of audio streams ffmpeg lists for `media`. Never fails: ffmpeg missing, a file that
// is not media, or a probe that outlasts `timeout` all give 0.
uint64_t count_audio_streams(const std::filesystem::path& ffmpeg, const std::filesystem::path& media,
                             std::chrono::milliseconds timeout = kAudioProbeTimeout);

// The container's duration in seconds; for a video-only file that is the video's.
std::optional<double> container_seconds(const std::filesystem::path& ffmpeg,
                                        const std::filesystem::path& file);

// The last "out_time_us=" line of ffmpeg's -progress report, in seconds.
std::optional<double> progress_seconds(std::string_view progress_text);

// The length of the first video stream, measured by copying it to nowhere. Fails with ffmpeg's
// own words when it cannot read the file; nothing when it reported no time.
Result<std::optional<double>> video_stream_seconds(const std::filesystem::path& ffmpeg,
                                                   const std::filesystem::path& file);

// The length of the first video stream as the file's index gives it (sample tables, or the
// fragments of a file still being written), read in this process without decoding or copying
// anything. Fails when the file cannot be opened as MP4; nothing when it has no video stream or
// the index gives no length.
Result<std::optional<double>> indexed_video_seconds(const std::filesystem::path& file);

// The exact frame size of a video file (first_exact_size of its description).
std::optional<FrameSize> probe_frame_size(const std::filesystem::path& ffmpeg,
                                          const std::filesystem::path& video);

}  // namespace morvix::media
