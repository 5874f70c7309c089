// Text: UTF-8 decoding and encoding, trimming and splitting, fixed decimals, message patterns.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// The root namespace, not morvix::common: every module uses these names unqualified.
namespace morvix {

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD (maximal subparts, as the
// Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);
// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// The UTF-8 sequence at the start of `bytes` (not empty). A well-formed one gives its code point
// and length; an ill-formed one gives `valid` false and the length of its maximal subpart (at
// least 1): the bytes that one U+FFFD replaces.
struct Utf8Step {
  char32_t code_point = 0;
  size_t length = 1;
  bool valid = false;
};
Utf8Step next_utf8(std::string_view bytes);
// Removes characters of the Unicode White_Space property (U+3000 included) from both ends.
std::string_view trim_unicode(std::string_view text);
// Splits at LF; each line loses one CR before its LF. A final line without LF is kept when
// non-empty; "a\n" gives ["a"].
std::vector<std::string_view> split_lines(std::string_view text);
// The words of `text`: runs of characters between characters of the White_Space property.
std::vector<std::string_view> split_words(std::string_view text);
// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);
// `value` with exactly `decimals` digits after the point (at least 0), correctly rounded, never
// with an exponent: 1.5 and 3 give "1.500". Every finite value gets its whole text, however large;
// NaN and the infinities come out as "nan", "inf" and "-inf".
std::string fixed_decimals(double value, int decimals);
// Fills each "{}" of a message pattern with the next argument, in order; a "{}" left without an
// argument stays as it is.
std::string fill_placeholders(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace morvix
