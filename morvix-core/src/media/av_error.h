// The text of a libav* error code, as the library words it.
#pragma once

#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace morvix::media {

inline std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

}  // namespace morvix::media
