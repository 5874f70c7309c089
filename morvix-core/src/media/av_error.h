// What our uses of the libav* libraries share: their error texts and how much they log.
#pragma once

#include <string>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace morvix::media {

// The libraries say errors only: our callers report failures themselves, and anything chattier
// would land on the program's standard error.
inline void quiet_libav() {
  if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
}

// The text of a libav* error code, as the library words it.
inline std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

}  // namespace morvix::media
