// The files of ui/ and icons/ as the build embedded them (app/CMakeLists.txt generates the table).
#pragma once

#include <cstddef>

namespace morvix::shell::embedded {

struct File {
  const char* path;  // relative to the source root: "ui/index.html", "icons/32x32.png"
  const char* begin;
  const char* end;
};
extern const File kFiles[];
extern const std::size_t kFileCount;

}  // namespace morvix::shell::embedded
