/*
 * Turns bytes into padded Base64 and back. Encoding works on groups of three bytes; decoding hands
 * the work to base64_decode_into and trims the buffer to the count it returns.
 */
#include "morvix/base64.h"

namespace morvix {

std::string base64(std::string_view bytes) {
  constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char prevents sign extension, which would let a byte such as 0xFF
  // overwrite its neighbours in bits.
  auto byte = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned bits = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(bits >> shift) & 63];
  }
  // One byte left gives two digits and "==", two give three digits and "=": "M" becomes "TQ==",
  // "Ma" becomes "TWE=".
  if (const size_t rest = bytes.size() - i; rest > 0) {
    const unsigned bits = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0u);
    out += kDigits[(bits >> 18) & 63];
    out += kDigits[(bits >> 12) & 63];
    out += rest == 2 ? kDigits[(bits >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const long n = base64_decode_into(text, out.data(), out.size());
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace morvix
