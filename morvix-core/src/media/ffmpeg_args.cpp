/*
 * Builds path arguments for ffmpeg; the "./" keeps a relative name such as "-a.mp4" from being
 * read as an option.
 */
#include "morvix/media/ffmpeg_args.h"

namespace morvix::media {

std::string ffmpeg_path_arg(const std::filesystem::path& path) {
  const std::string s = path.string();
  if (path.is_absolute() || s.empty()) return s;
  return "./" + s;
}

std::vector<std::string> ffmpeg_input(std::string_view format, const std::filesystem::path& path) {
  return {"-f", std::string(format), "-i", ffmpeg_path_arg(path)};
}

}  // namespace morvix::media
