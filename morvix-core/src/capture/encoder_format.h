// Small helpers shared by the ffmpeg steps of capture, render and camera.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace morvix::capture::detail {

// Fills each "{}" of a message pattern with the next value, in order.
inline std::string fill_message(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  size_t pos = 0;
  while (true) {
    size_t at = pattern.find("{}", pos);
    if (at == std::string_view::npos || it == values.end()) break;
    out.append(pattern.substr(pos, at - pos));
    out.append(*it++);
    pos = at + 2;
  }
  out.append(pattern.substr(pos));
  return out;
}

// A file path as an ffmpeg argument: absolute paths start with "/", relative ones get "./", so a
// name such as "-i" or "http:x" is never read as an option or a protocol.
inline std::string ffmpeg_file_arg(const std::filesystem::path& path) {
  std::string s = path.string();
  if (path.is_absolute() || s.empty()) return s;
  return "./" + s;
}

}  // namespace morvix::capture::detail
