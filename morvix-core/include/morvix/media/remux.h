// The stream copy into a fast-start MP4 shared by recording, recovery, the camera and export.
#pragma once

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

// Copies the streams of `input` into the MP4 `output` with the index at the front; nothing is
// re-encoded, so it takes as long as the copy does and has no time bound. The output is replaced
// only when the copy succeeded; a failure leaves an existing output as it was.
Status remux_copy(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                  const std::filesystem::path& output);

// The same copy done by ffmpeg's libraries in this process, without a child process (whose
// memory would come on top of ours): its video and audio streams, timestamps as they are. A
// failure's text is the library's, after the input's name.
Status remux_copy_in_process(const std::filesystem::path& input, const std::filesystem::path& output);

}  // namespace morvix::media
