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

// How the colours of our pictures are said to ffmpeg, as a raw input's options before its "-i" or
// an output's: the pixels are the screen's sRGB, converted with the BT.601 matrix in the limited
// range. Said so, players and web views do not take HD video for BT.709 and shift the colours.
inline const std::vector<std::string>& colour_tag_args() {
  static const std::vector<std::string> args = {"-colorspace", "smpte170m",    "-color_primaries", "bt709",
                                                "-color_trc",  "iec61966-2-1", "-color_range",     "tv"};
  return args;
}

}  // namespace morvix::media
