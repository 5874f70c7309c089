// Two short ffmpeg runs shared by recording, recovery, export and transcription.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/error.h"

namespace morvix::media {

namespace remux_msg {
inline constexpr std::string_view kCannotStart = "重封装失败：无法启动 {}";
inline constexpr std::string_view kFailed = "重封装失败：{}";
}  // namespace remux_msg

// The ffmpeg arguments after the program name. Pure.
std::vector<std::string> remux_argv(const std::filesystem::path& input, const std::filesystem::path& output);
std::vector<std::string> audio_probe_argv(const std::filesystem::path& media);

// The file ffmpeg writes before it is renamed to `output`: ".{stem}.part{ext}" in the same folder.
std::filesystem::path remux_temp_path(const std::filesystem::path& output);

// Copies the streams of `input` into the MP4 `output` with the index at the front; nothing is
// re-encoded, so it takes as long as the copy does and has no time bound. The output is replaced
// only when the copy succeeded; a failure leaves an existing output as it was.
Status remux_copy(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                  const std::filesystem::path& output);

// How long count_audio_streams waits for ffmpeg to describe a file.
inline constexpr std::chrono::seconds kAudioProbeTimeout{30};

// The number of audio streams ffmpeg lists for `media`. Never fails: ffmpeg missing, a file that
// is not media, or a probe that outlasts `timeout` all give 0.
uint64_t count_audio_streams(const std::filesystem::path& ffmpeg, const std::filesystem::path& media,
                             std::chrono::milliseconds timeout = kAudioProbeTimeout);

// The stream-line count of an ffmpeg description (its standard-error text): lines that, once
// trimmed, begin with "Stream #" and contain ": Audio:". Titles and paths that merely contain
// "Audio:" do not count.
uint64_t count_audio_stream_lines(std::string_view ffmpeg_text);

}  // namespace morvix::media
