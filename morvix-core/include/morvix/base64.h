// The one Base64 codec: the standard alphabet, padded, no line breaks. The decoder is constexpr so
// that the built-in update key is checked while compiling.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The root namespace, not morvix::common: every module uses these names unqualified.
namespace morvix {

// Base64 of `bytes`.
std::string base64(std::string_view bytes);

// The value of one digit of the alphabet, or -1 for any other character.
constexpr int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes `text` into out[0, capacity): the number of bytes, or -1 when `text` is not canonical
// Base64 (a length that is not a multiple of 4, a character outside the alphabet, "=" anywhere but
// in the last two places, bits set past the last byte) or its bytes do not fit.
constexpr long base64_decode_into(std::string_view text, char* out, size_t capacity) {
  if (text.size() % 4 != 0) return -1;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4] = {};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = base64_digit(c)) < 0) return -1;
    }
    if ((pad == 1 && (v[2] & 3) != 0) || (pad == 2 && (v[1] & 15) != 0)) return -1;
    const unsigned bits =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    for (int k = 0; k < 3 - pad; ++k) {
      if (n >= capacity) return -1;
      out[n++] = char((bits >> (16 - 8 * k)) & 0xff);
    }
  }
  return long(n);
}

// The bytes of canonical Base64 `text`, or nothing (see base64_decode_into).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace morvix
