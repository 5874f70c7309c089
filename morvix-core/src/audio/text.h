// Small text helpers of the sound module.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace morvix::audio::detail {

// Each "{}" of a message pattern takes the next argument in order.
inline std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// ffmpeg reads "name:..." as a protocol; our own paths are absolute, but a relative one must not be.
inline std::string path_arg(const std::filesystem::path& p) {
  if (p.is_absolute()) return p.native();
  return "./" + p.native();
}

}  // namespace morvix::audio::detail
