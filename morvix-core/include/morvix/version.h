// The program's version: one text, from the build (CMake's project version).
#pragma once

#include <string_view>

#include "morvix/build_config.h"

// The root namespace, not morvix::common: every module uses these names unqualified.
namespace morvix {
inline constexpr std::string_view kVersion = MORVIX_VERSION_TEXT;
}
