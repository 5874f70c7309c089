// One ffmpeg run whose result is all the caller wants: nothing on standard input or output,
// standard error collected.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/error.h"
#include "morvix/process.h"

namespace morvix::media {

// Runs `ffmpeg` with `args` after the program name; fails only when it cannot be started.
Result<process::Output> run_ffmpeg(const std::filesystem::path& ffmpeg, std::vector<std::string> args);

// The same as a step that must succeed: one that cannot start fails with `cannot_start` (its
// "{}" filled with the program) caused by the system's error; a non-zero exit fails with `failed`
// filled with ffmpeg's trimmed standard error.
Status run_ffmpeg_step(const std::filesystem::path& ffmpeg, std::vector<std::string> args,
                       std::string_view cannot_start, std::string_view failed);

}  // namespace morvix::media
