// Stand-in programs for tests: a script written to a path and made executable, so a test can put
// it where the code looks for ffmpeg, xdg-open or the recogniser.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace morvix::testing {

// Writes `text` to `path` (folders made) with mode 0755.
inline void write_executable(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + path.string());
}

}  // namespace morvix::testing
