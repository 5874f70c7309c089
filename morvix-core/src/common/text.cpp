/*
 * Handles UTF-8 text one code point at a time through next_utf8, which either decodes the sequence
 * at the front or says how many bytes to skip. Malformed bytes are replaced by utf8_lossy,
 * rejected by is_valid_utf8, and treated as ordinary text by trim_unicode and split_words. The
 * trimming and splitting functions return views into the caller's text, which must outlive them.
 */
#include "morvix/common/text.h"

#include <array>
#include <charconv>

namespace morvix {

namespace {

// Number of ASCII bytes from `i` on.
size_t ascii_run(std::string_view s, size_t i) {
  const size_t start = i;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - start;
}

bool is_white_space(char32_t c) {
  // The White_Space property of the Unicode Character Database.
  static constexpr std::array<char32_t, 25> kSet = {
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
      0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t w : kSet)
    if (w == c) return true;
  return false;
}

}  // namespace

// The text must not be empty, since s[0] is read at once. When a later byte is wrong or absent,
// length covers only the bytes that fitted: E2 82 41 gives 2, so the 41 is decoded afresh as "A".
Utf8Step next_utf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  // Only the first continuation byte has narrower limits. They exclude overlong forms (after E0
  // and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three further
  // bytes. E2 82 AC starts with 2 and ends as 0x20AC.
  char32_t cp = b0 & (0x3F >> need);
  for (size_t k = 1; k <= need; ++k) {
    if (k >= s.size()) return {0, k, false};
    const auto b = static_cast<unsigned char>(s[k]);
    const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Formats without regard to the locale, so the separator is always a point: 1.5 with 3 decimals
// gives "1.500". A negative count is taken as 0.
std::string fixed_decimals(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  // The largest double has 309 digits before the point.
  std::string out(static_cast<size_t>(decimals) + 320, '\0');
  const auto r =
      std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  out.resize(static_cast<size_t>(r.ptr - out.data()));
  return out;
}

// Encodes without checking: the caller must pass a valid code point, as surrogates and values
// above U+10FFFF are not refused.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each malformed step becomes one U+FFFD, not one per byte: "a" followed by a cut-off E2 82 gives
// "a" and a single replacement character.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Tool output is mostly ASCII: copy such runs whole.
    const size_t run = ascii_run(bytes, i);
    if (run > 0) {
      out.append(bytes.substr(i, run));
      i += run;
      continue;
    }
    const Utf8Step step = next_utf8(bytes.substr(i));
    if (step.valid)
      out.append(bytes.substr(i, step.length));
    else
      out += "\xEF\xBF\xBD";
    i += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    i += ascii_run(bytes, i);
    // The ASCII run may have reached the end, and next_utf8 needs at least one byte.
    if (i == bytes.size()) break;
    const Utf8Step step = next_utf8(bytes.substr(i));
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string_view trim_unicode(std::string_view text) {
  // Leading: walk forward over white-space code points.
  size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = next_utf8(text.substr(begin));
    if (!step.valid || !is_white_space(step.code_point)) break;
    begin += step.length;
  }
  // Trailing: step back to the start of each code point.
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    // A code point has at most four bytes, so this steps back over three continuation bytes at
    // most.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    const Utf8Step step = next_utf8(text.substr(start, end - start));
    // The decoded length must cover the whole piece. With 20 80 at the end, the step back lands on
    // the space, but only one of the two bytes decodes, so nothing is trimmed.
    if (!step.valid || step.length != end - start || !is_white_space(step.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// A final newline adds no empty line: "a\r\nb\n" gives "a" and "b", and empty text gives none. A
// carriage return is dropped only before a newline, so one at the end of an unterminated last line
// stays.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = lf + 1;
  }
  return lines;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that no word is open; repeated white space therefore yields no empty words.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    const Utf8Step at = next_utf8(text.substr(i));
    const size_t step = at.length;
    const bool space = at.valid && is_white_space(at.code_point);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += step;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Inserted text is not searched again, so a "{}" inside an argument stays. Surplus placeholders
// stay as well and surplus arguments are dropped: "{}/{}" with only "a" gives "a/{}".
std::string fill_placeholders(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  size_t pos = 0;
  while (arg != args.end()) {
    const size_t at = pattern.find("{}", pos);
    if (at == std::string_view::npos) break;
    out.append(pattern.substr(pos, at - pos));
    out.append(*arg++);
    pos = at + 2;
  }
  out.append(pattern.substr(pos));
  return out;
}

}  // namespace morvix
