#pragma once

#include <string_view>
#include <vector>

#include "morvix/screenshot.h"

namespace morvix::screenshot {
// Decodes a JPEG with libjpeg into RGBA (A 255).
RgbaImage decode(const std::vector<uint8_t>& bytes);
// The bytes of a Base64 text (standard alphabet, padded).
std::vector<uint8_t> unbase64(std::string_view text);
}  // namespace morvix::screenshot
