// The one rule for a file path on ffmpeg's command line: a path never reads as an option or a
// protocol, and a take file's demuxer is named, so that its contents cannot pick another one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvix::media {

// A file path as an ffmpeg argument: relative paths get "./", so a name such as "-i" or
// "concat:x" is never read as an option or a protocol.
std::string ffmpeg_path_arg(const std::filesystem::path& path);

// An ffmpeg input of a take file with its demuxer named ("mov" for the videos, "wav" for the
// sound): {"-f", format, "-i", path as ffmpeg_path_arg gives it}.
std::vector<std::string> ffmpeg_input(std::string_view format, const std::filesystem::path& path);

}  // namespace morvix::media
