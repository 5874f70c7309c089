#include "morvix/common/warn.h"

#include <cstdio>
#include <string>

namespace morvix {

void warn(std::string_view line) {
  // One write per line: warnings from several threads never interleave mid-line.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace morvix
