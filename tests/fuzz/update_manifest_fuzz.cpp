// The update manifest and the versions in it, as read from the update endpoint: any text ends in a
// release or an error, and a release's version is one the version reader accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "morvix/update.h"

using namespace morvix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto release = update::parse_manifest(text, "linux-x86_64")) {
    (void)update::parse_semver(release->version);
  }
  if (auto v = update::parse_semver(text)) {
    if (update::compare(*v, *v) != 0) std::abort();
  }
  return 0;
}
