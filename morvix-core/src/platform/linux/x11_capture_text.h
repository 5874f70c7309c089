// Numbers in the capture service's message texts.
#pragma once

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace morvix::platform::x11 {

// 24 bytes hold the longest result, the 20 characters of -9223372036854775808, so to_chars cannot
// run out of room.
inline std::string decimal(int64_t v) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Lowercase and without padding: 255 gives 0xff.
inline std::string hex_id(uint64_t v) {
  char buf[24] = {'0', 'x'};
  return std::string(buf, std::to_chars(buf + 2, buf + sizeof buf, v, 16).ptr);
}

}  // namespace morvix::platform::x11
