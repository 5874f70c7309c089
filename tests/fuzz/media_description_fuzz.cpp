// ffmpeg's description of a file (its standard error for `ffmpeg -i`), which names streams after
// whatever the file's titles and paths say: any text ends in a description, whose sizes and rates
// keep to the ranges the reader promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "morvix/media/probe.h"

using namespace morvix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const media::Description d = media::parse_description(text);
  for (const auto& v : d.video) {
    if (v.exact_size && (v.exact_size->first < 1 || v.exact_size->first > 99999 || v.exact_size->second < 1 ||
                         v.exact_size->second > 99999))
      std::abort();
    if (v.fps && !(*v.fps >= 1 && *v.fps <= 240)) std::abort();
    (void)media::description_fields(v.pixel_format);
  }
  (void)media::first_exact_size(d);
  (void)media::description_fields(text);
  (void)media::progress_seconds(text);
  return 0;
}
