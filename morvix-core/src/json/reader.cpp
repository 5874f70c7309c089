// Reading: the pull reader over bytes and the tree parser.
#include "morvix/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "morvix/common/text.h"

namespace morvix::json {

namespace {

// Just the four whitespace characters of the JSON grammar; any other byte has to begin a token.
inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that isn't a hex digit, which parse_hex4 tests before using the value.
int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- numbers ----

IntegerValue parse_integer_text(std::string_view digits) {
  // The digits must already have passed scan_number as an integer: after an optional minus sign
  // each character is taken for a digit without a check.
  IntegerValue v;
  size_t i = 0;
  if (i < digits.size() && digits[i] == '-') {
    v.negative = true;
    ++i;
  }
  for (; i < digits.size(); ++i) {
    const uint64_t d = static_cast<uint64_t>(digits[i] - '0');
    // Tests before multiplying, as the product itself would wrap. With magnitude
    // 1844674407370955161, a next digit of 5 still fits and gives UINT64_MAX, while 6 lowers the
    // limit to ...160 and counts as overflow.
    if (v.magnitude > (UINT64_MAX - d) / 10) {
      // The magnitude now holds only the leading digits, so callers must look at `overflow` before
      // using it.
      v.overflow = true;
      return v;
    }
    v.magnitude = v.magnitude * 10 + d;
  }
  return v;
}

// Expects text that scan_number has accepted. That is why any failure of from_chars below can be
// read as a range error and not as bad syntax. An empty result means the value is too large for a
// double.
std::optional<double> parse_float_text(std::string_view text) {
  double d = 0.0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc()) return d;
  // Out of range: work out from the digits whether the value is huge or tiny. Tiny becomes a zero
  // of the right sign; huge fails.
  const bool negative = !text.empty() && text[0] == '-';
  size_t i = negative ? 1 : 0;
  // Counts the digits before the point; together with `lead` it gives the power of ten of the
  // first significant digit.
  int64_t int_digits = 0;
  int64_t lead = -1;  // index of the first non-zero digit among all mantissa digits
  int64_t count = 0;
  for (; i < text.size() && is_digit(static_cast<unsigned char>(text[i])); ++i, ++int_digits, ++count) {
    if (lead < 0 && text[i] != '0') lead = count;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(static_cast<unsigned char>(text[i])); ++i, ++count) {
      if (lead < 0 && text[i] != '0') lead = count;
    }
  }
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg_exp = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg_exp = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // The cap keeps a very long exponent from overflowing the integer, and is still far beyond
      // what a double can hold.
      exp = std::min<int64_t>(exp * 10 + (text[i] - '0'), int64_t{1} << 40);
    }
    if (neg_exp) exp = -exp;
  }
  // With no non-zero digit the value is zero whatever the exponent says.
  if (lead < 0) return negative ? -0.0 : 0.0;
  // Power of ten of the first non-zero digit. For 123e400 it is 3 - 1 - 0 + 400 = 402, so the
  // value is huge; for 0.001e-400 it is 1 - 1 - 3 - 400 = -403, so it is tiny. Only the sign
  // matters here, as from_chars has already found the value out of range.
  const int64_t decimal_exponent = int_digits - 1 - lead + exp;
  if (decimal_exponent > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

// ---- positions and errors ----

std::string JsonReader::position(size_t offset) const {
  offset = std::min(offset, text_.size());
  size_t line = 1;
  size_t line_start = 0;
  const char* base = text_.data();
  const char* p = base;
  const char* end = base + offset;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (nl == nullptr) break;
    p = static_cast<const char*>(nl) + 1;
    ++line;
    line_start = static_cast<size_t>(p - base);
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// Points at the byte consumed last, since pos_ bytes read equals the one-based column of that byte
// on a first line. Use it after moving past the offending byte.
Error JsonReader::error(std::string_view message) const {
  return Error(std::string(message) + position(pos_));
}

// Points at the next byte, not yet consumed. With pos_ at 1 in "[x", error() says column 1 and
// this says column 2, the x. The clamp keeps the position inside the text at its end.
Error JsonReader::peek_error(std::string_view message) const {
  return Error(std::string(message) + position(std::min(pos_ + 1, text_.size())));
}

// Moves pos_ over whitespace but leaves the token itself unread, so repeated calls give the same
// answer. The result is the byte as 0 to 255, or -1 at the end; the unsigned cast keeps byte 0xFF
// apart from -1.
int JsonReader::peek() {
  const size_t n = text_.size();
  while (pos_ < n && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return pos_ < n ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// ---- tokens ----

Status JsonReader::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter and passes the rest, such as "ull". A wrong letter is
  // consumed before the error so that the position names it. What follows the word isn't looked
  // at: in "nullx" the x is left for the next token to refuse.
  for (const char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error(msg::kEofValue));
    if (text_[pos_++] != expected) return std::unexpected(error(msg::kExpectedIdent));
  }
  return {};
}

// Call it only with pos_ on a minus sign or a digit, as the first byte is read without a bounds
// check. It checks the grammar and returns a view of the text, leaving conversion and range to the
// caller.
Result<Number> JsonReader::scan_number() {
  const size_t n = text_.size();
  const size_t start = pos_;
  auto at = [&](size_t i) { return static_cast<unsigned char>(text_[i]); };
  if (at(pos_) == '-') ++pos_;
  if (pos_ >= n) return std::unexpected(error(msg::kEofValue));
  const unsigned char first = at(pos_++);
  if (first == '0') {
    // A zero may not be followed by another digit, so 01 is refused while 0, 0.5 and 0e1 pass.
    if (pos_ < n && is_digit(at(pos_))) return std::unexpected(peek_error(msg::kInvalidNumber));
  } else if (is_digit(first)) {
    while (pos_ < n && is_digit(at(pos_))) ++pos_;
  } else {
    return std::unexpected(error(msg::kInvalidNumber));
  }
  // The kind follows the spelling and not the value: 1.0 and 1e2 are floating although both are
  // whole.
  NumberKind kind = NumberKind::integer;
  if (pos_ < n && at(pos_) == '.') {
    ++pos_;
    if (pos_ >= n) return std::unexpected(peek_error(msg::kEofValue));
    if (!is_digit(at(pos_))) return std::unexpected(peek_error(msg::kInvalidNumber));
    while (pos_ < n && is_digit(at(pos_))) ++pos_;
    kind = NumberKind::floating;
  }
  if (pos_ < n && (at(pos_) == 'e' || at(pos_) == 'E')) {
    ++pos_;
    if (pos_ < n && (at(pos_) == '+' || at(pos_) == '-')) ++pos_;
    if (pos_ >= n) return std::unexpected(error(msg::kEofValue));
    if (!is_digit(at(pos_++))) return std::unexpected(error(msg::kInvalidNumber));
    while (pos_ < n && is_digit(at(pos_))) ++pos_;
    kind = NumberKind::floating;
  }
  return Number{text_.substr(start, pos_ - start), kind};
}

Status JsonReader::parse_hex4(uint32_t& out) {
  // Checked once for all four digits, which lets the loop index freely. Moving to the end makes
  // the error name the end of the text.
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return std::unexpected(error(msg::kEofString));
  }
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_val(static_cast<unsigned char>(text_[pos_++]));
    if (h < 0) return std::unexpected(error(msg::kInvalidEscape));
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  out = v;
  return {};
}

// After the backslash. With no scratch the escape is only checked, as for a skipped value.
Status JsonReader::parse_escape(std::string* scratch) {
  if (pos_ >= text_.size()) return std::unexpected(error(msg::kEofString));
  const char ch = text_[pos_++];
  // Result of a one-character escape, stored after the switch; the `u` case returns on its own
  // because it may write several bytes.
  char simple = 0;
  switch (ch) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u': {
      uint32_t n1 = 0;
      MORVIX_TRY(parse_hex4(n1));
      // A skipped string has just its four hex digits checked. The pairing of surrogates below
      // applies when the text is decoded.
      if (scratch == nullptr) return {};
      // A trailing surrogate has no meaning without a leading one before it.
      if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error(msg::kLoneSurrogate));
      // Outside the surrogate range the four digits are a whole code point.
      if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_utf8(*scratch, static_cast<char32_t>(n1));
        return {};
      }
      // A leading surrogate must be followed by the escape of a trailing one; anything else
      // (the closing quote, another character, another escape) leaves it alone.
      if (pos_ >= text_.size()) return std::unexpected(error(msg::kEofString));
      if (text_[pos_] != '\\') return std::unexpected(error(msg::kLoneSurrogate));
      if (pos_ + 1 >= text_.size()) return std::unexpected(error(msg::kEofString));
      if (text_[pos_ + 1] != 'u') return std::unexpected(error(msg::kLoneSurrogate));
      pos_ += 2;
      uint32_t n2 = 0;
      MORVIX_TRY(parse_hex4(n2));
      if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(msg::kLoneSurrogate));
      const uint32_t cp = (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
      append_utf8(*scratch, static_cast<char32_t>(cp));
      return {};
    }
    default:
      return std::unexpected(error(msg::kInvalidEscape));
  }
  if (scratch != nullptr) scratch->push_back(simple);
  return {};
}

// After the opening quote. Decodes into a view of the text (no escapes) or of `scratch`; with no
// scratch the string is only checked and skipped.
Result<std::string_view> JsonReader::scan_string(std::string* scratch) {
  // `start` marks the beginning of the run not yet copied, and `copied` tells whether an escape
  // has moved the result into scratch. Until the first escape nothing is copied.
  const size_t n = text_.size();
  const char* base = text_.data();
  size_t start = pos_;
  bool copied = false;
  for (;;) {
    while (pos_ < n) {
      const unsigned char c = static_cast<unsigned char>(base[pos_]);
      // Bytes from 0x80 up pass here; the UTF-8 check is made once over the finished string.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= n) return std::unexpected(error(msg::kEofString));
    const unsigned char c = static_cast<unsigned char>(base[pos_]);
    if (c == '"') {
      std::string_view out;
      if (!copied) {
        out = text_.substr(start, pos_ - start);
      } else {
        // Reached only with a scratch, since `copied` is set nowhere else. It adds the run after
        // the last escape.
        scratch->append(base + start, pos_ - start);
        out = *scratch;
      }
      ++pos_;
      // Follows the step over the closing quote, so an encoding error is placed at that quote and
      // not at the bad byte.
      if (scratch != nullptr && !is_valid_utf8(out)) return std::unexpected(error(msg::kInvalidCodePoint));
      return out;
    }
    if (c == '\\') {
      if (scratch != nullptr) {
        // Scratch is cleared at the first escape only; clearing at a later one would lose the
        // decoded beginning. In a\nb the run "a" is added here, parse_escape adds the newline, and
        // the closing quote adds "b".
        if (!copied) scratch->clear();
        copied = true;
        scratch->append(base + start, pos_ - start);
      }
      ++pos_;
      MORVIX_TRY(parse_escape(scratch));
      // The next run begins after the escape, so its raw characters are not copied as well.
      start = pos_;
      continue;
    }
    // Consumed first so that error() points at the control character itself.
    ++pos_;
    return std::unexpected(error(msg::kControlCharacter));
  }
}

// Builds the error for a value of the wrong kind by reading the value that is there. A syntax
// fault inside that value is reported in place of the type error. Scalars are consumed on the way,
// so the reader can't go back and read the value afterwards.
Error JsonReader::invalid_type(std::string_view expected) {
  const int c = peek();
  switch (c) {
    case -1:
      return peek_error(msg::kEofValue);
    case 'n': {
      ++pos_;
      if (auto st = parse_ident("ull"); !st) return st.error();
      return error(msg::invalid_type(found::kNull, expected));
    }
    case 't': {
      ++pos_;
      if (auto st = parse_ident("rue"); !st) return st.error();
      return error(msg::invalid_type(found::boolean(true), expected));
    }
    case 'f': {
      ++pos_;
      if (auto st = parse_ident("alse"); !st) return st.error();
      return error(msg::invalid_type(found::boolean(false), expected));
    }
    case '"': {
      ++pos_;
      std::string scratch;
      auto s = scan_string(&scratch);
      if (!s) return s.error();
      return error(msg::invalid_type(found::string(*s), expected));
    }
    case '[':
      // The bracket is left unread, so the position lies just before it: for a text that starts
      // with [ it is column 0. The contents are not examined.
      return error(msg::invalid_type(found::kSequence, expected));
    case '{':
      return error(msg::invalid_type(found::kMap, expected));
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
        auto n = scan_number();
        if (!n) return n.error();
        // Described from its digits as written, so an integer too long for 64 bits needs no
        // conversion.
        if (n->kind == NumberKind::integer)
          return error(msg::invalid_type(found::integer(n->text), expected));
        const auto d = parse_float_text(n->text);
        if (!d) return error(msg::kNumberOutOfRange);
        return error(msg::invalid_type(found::floating(*d), expected));
      }
      return peek_error(msg::kExpectedValue);
  }
}

// Accepts both kinds of number and returns the text unconverted. Anything else goes to
// invalid_type, which names what was found.
Result<Number> JsonReader::number(std::string_view expected) {
  const int c = peek();
  if (c < 0) return std::unexpected(peek_error(msg::kEofValue));
  if (c == '-' || is_digit(static_cast<unsigned char>(c))) return scan_number();
  return std::unexpected(invalid_type(expected));
}

// Integers are accepted too, so 5 reads as 5.0. A tiny value turns into zero, while one too large
// for a double is an error.
Result<double> JsonReader::read_f64() {
  const Number n = MORVIX_TRY(number(msg::kF64));
  const auto d = parse_float_text(n.text);
  if (!d) return std::unexpected(error(msg::kNumberOutOfRange));
  return *d;
}

Result<bool> JsonReader::read_bool() {
  const int c = peek();
  if (c < 0) return std::unexpected(peek_error(msg::kEofValue));
  if (c == 't') {
    ++pos_;
    MORVIX_TRY(parse_ident("rue"));
    return true;
  }
  if (c == 'f') {
    ++pos_;
    MORVIX_TRY(parse_ident("alse"));
    return false;
  }
  return std::unexpected(invalid_type(msg::kBoolean));
}

// The view points into the reader's text when the string has no escapes, and into `scratch`
// otherwise. It holds only as long as both are alive and scratch isn't used for another string.
Result<std::string_view> JsonReader::read_string_ref(std::string& scratch) {
  const int c = peek();
  if (c < 0) return std::unexpected(peek_error(msg::kEofValue));
  if (c != '"') return std::unexpected(invalid_type(msg::kString));
  ++pos_;
  return scan_string(&scratch);
}

Result<std::string> JsonReader::read_string() {
  std::string scratch;
  const std::string_view s = MORVIX_TRY(read_string_ref(scratch));
  // Copied because the view may point into the local scratch.
  return std::string(s);
}

// ---- containers ----

Result<std::optional<std::string_view>> JsonReader::next_key_only(bool& first, std::string& scratch) {
  int c = peek();
  // The closing brace is left for end_object to consume. An empty result means the members have
  // ended, not that anything failed.
  if (c == '}') return std::optional<std::string_view>();
  // A comma is accepted only between members. With `first` still set, as in {,"a":1}, it falls
  // through and is refused as a key that isn't a string.
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c >= 0) {
    if (!first) return std::unexpected(peek_error(msg::kExpectedObjectCommaOrEnd));
    first = false;
  } else {
    return std::unexpected(peek_error(msg::kEofObject));
  }
  if (c == '"') {
    ++pos_;
    const std::string_view k = MORVIX_TRY(scan_string(&scratch));
    return std::optional<std::string_view>(k);
  }
  // A brace with no comma before it returned above, so this one follows a comma.
  if (c == '}') return std::unexpected(peek_error(msg::kTrailingComma));
  if (c < 0) return std::unexpected(peek_error(msg::kEofValue));
  return std::unexpected(peek_error(msg::kKeyMustBeString));
}

Status JsonReader::colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return std::unexpected(peek_error(msg::kEofObject));
  return std::unexpected(peek_error(msg::kExpectedColon));
}

// The caller must read or skip exactly one value after each key, as the next call expects a comma
// or the closing brace. `first` starts true and belongs to one object; nested objects need their
// own.
Result<std::optional<std::string_view>> JsonReader::next_key(bool& first, std::string& scratch) {
  auto k = MORVIX_TRY(next_key_only(first, scratch));
  if (k) MORVIX_TRY(colon());
  return k;
}

// Call it once next_key has returned no key. The comma branch only chooses the error, for a caller
// that stops before the members have run out.
Status JsonReader::end_object() {
  const int c = peek();
  if (c == '}') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    if (peek() == '}') return std::unexpected(peek_error(msg::kTrailingComma));
    return std::unexpected(peek_error(msg::kTrailingCharacters));
  }
  if (c < 0) return std::unexpected(peek_error(msg::kEofObject));
  return std::unexpected(peek_error(msg::kTrailingCharacters));
}

// Works like next_key for arrays: true means one value must be read next, and false leaves the
// bracket for end_array. `first` must start true for each array.
Result<bool> JsonReader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c >= 0) {
    if (!first) return std::unexpected(peek_error(msg::kExpectedListCommaOrEnd));
    first = false;
  } else {
    return std::unexpected(peek_error(msg::kEofList));
  }
  if (c == ']') return std::unexpected(peek_error(msg::kTrailingComma));
  if (c < 0) return std::unexpected(peek_error(msg::kEofValue));
  return true;
}

// Also closes arrays of fixed length. After two elements of [1,2,3] the comma is met here and the
// 3 is reported as trailing characters.
Status JsonReader::end_array() {
  const int c = peek();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return std::unexpected(peek_error(msg::kTrailingComma));
    return std::unexpected(peek_error(msg::kTrailingCharacters));
  }
  if (c < 0) return std::unexpected(peek_error(msg::kEofList));
  return std::unexpected(peek_error(msg::kTrailingCharacters));
}

// Whitespace after the value is allowed, as peek() passes over it.
Status JsonReader::finish() {
  if (peek() >= 0) return std::unexpected(peek_error(msg::kTrailingCharacters));
  return {};
}

Status JsonReader::skip_value() {
  // Open containers as a string of '[' and '{': depth costs one byte, never stack.
  std::string open;
  for (;;) {
    // One value begins here.
    const int c = peek();
    // In this switch `break` means a whole value has ended and goes on to the closing loop, while
    // `continue` restarts the outer loop to read a value inside the container just opened.
    switch (c) {
      case -1:
        return std::unexpected(peek_error(msg::kEofValue));
      case 'n':
        ++pos_;
        MORVIX_TRY(parse_ident("ull"));
        break;
      case 't':
        ++pos_;
        MORVIX_TRY(parse_ident("rue"));
        break;
      case 'f':
        ++pos_;
        MORVIX_TRY(parse_ident("alse"));
        break;
      case '"':
        ++pos_;
        MORVIX_TRY(scan_string(nullptr));
        break;
      case '[': {
        ++pos_;
        const int e = peek();
        // An empty container is a complete value and isn't pushed on `open`.
        if (e == ']') {
          ++pos_;
          break;
        }
        if (e < 0) return std::unexpected(peek_error(msg::kEofList));
        open.push_back('[');
        continue;
      }
      case '{': {
        ++pos_;
        const int k = peek();
        if (k == '}') {
          ++pos_;
          break;
        }
        if (k < 0) return std::unexpected(peek_error(msg::kEofObject));
        if (k != '"') return std::unexpected(peek_error(msg::kKeyMustBeString));
        ++pos_;
        // The first key and its colon are read here so that the outer loop can start straight at
        // the member's value. Later keys are handled after their comma below.
        MORVIX_TRY(scan_string(nullptr));
        MORVIX_TRY(colon());
        open.push_back('{');
        continue;
      }
      default:
        if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
          MORVIX_TRY(scan_number());
          break;
        }
        return std::unexpected(peek_error(msg::kExpectedValue));
    }
    // A value ended: close what ends with it, or move to the next member or element.
    for (;;) {
      // Nothing encloses the value that just ended, so the skip is done and pos_ stands right
      // after it.
      if (open.empty()) return {};
      const char top = open.back();
      const int d = peek();
      if (d == ',') {
        ++pos_;
        const int k = peek();
        if (top == '[') {
          // An end of text after the comma isn't tested for arrays; the outer loop's -1 case
          // reports it.
          if (k == ']') return std::unexpected(peek_error(msg::kTrailingComma));
        } else {
          if (k == '}') return std::unexpected(peek_error(msg::kTrailingComma));
          if (k < 0) return std::unexpected(peek_error(msg::kEofValue));
          if (k != '"') return std::unexpected(peek_error(msg::kKeyMustBeString));
          ++pos_;
          MORVIX_TRY(scan_string(nullptr));
          MORVIX_TRY(colon());
        }
        break;
      }
      if ((top == '[' && d == ']') || (top == '{' && d == '}')) {
        ++pos_;
        // A closed container is itself a value that ended, so the loop turns to its parent. For
        // [{"a":1}] the stack goes from "[{" to "[" to empty.
        open.pop_back();
        continue;
      }
      if (d < 0) return std::unexpected(peek_error(top == '[' ? msg::kEofList : msg::kEofObject));
      return std::unexpected(
          peek_error(top == '[' ? msg::kExpectedListCommaOrEnd : msg::kExpectedObjectCommaOrEnd));
    }
  }
}

// Builds the tree without recursion. The outer loop reads one value into *target, and the inner
// loop then closes finished containers and makes the next empty place. Several pointers are kept
// into a tree that is still growing.
Result<Value> parse_value(std::string_view text) {
  JsonReader r(text);
  Value root;
  // The pointers stay valid because a container gains a new child only after the previous child
  // has closed and left this list; growth can move only closed children.
  std::vector<Value*> open;  // containers still open, innermost last
  // Parallel to `open`: one flag per container for next_element and next_key, pushed and popped
  // together with it.
  std::vector<bool> first;
  std::string scratch;
  Value* target = &root;
  for (;;) {
    const int c = r.peek();
    switch (c) {
      case -1:
        return std::unexpected(r.peek_error(msg::kEofValue));
      case '{':
        // Tested before the brace is consumed, so the position names the brace that is one level
        // too deep.
        if (open.size() >= kMaxTreeDepth) return std::unexpected(r.peek_error(msg::kRecursionLimit));
        r.bump();
        *target = Value::object();
        open.push_back(target);
        first.push_back(true);
        break;
      case '[':
        if (open.size() >= kMaxTreeDepth) return std::unexpected(r.peek_error(msg::kRecursionLimit));
        r.bump();
        *target = Value::array();
        open.push_back(target);
        first.push_back(true);
        break;
      case 'n':
        r.bump();
        MORVIX_TRY(r.parse_ident("ull"));
        *target = nullptr;
        break;
      case 't':
      case 'f':
        *target = MORVIX_TRY(r.read_bool());
        break;
      case '"': {
        r.bump();
        // The decoded text is copied into the tree since scratch is reused by the next string or
        // key.
        const std::string_view s = MORVIX_TRY(r.scan_string(&scratch));
        *target = std::string(s);
        break;
      }
      default: {
        if (c != '-' && !(c >= '0' && c <= '9')) return std::unexpected(r.peek_error(msg::kExpectedValue));
        const Number n = MORVIX_TRY(r.scan_number());
        if (n.kind == NumberKind::integer) {
          const IntegerValue iv = parse_integer_text(n.text);
          // Integers without a minus sign are stored unsigned, up to UINT64_MAX; negative ones are
          // stored signed below.
          if (!iv.overflow && !iv.negative) {
            *target = iv.magnitude;
            break;
          }
          // The limit is the magnitude of INT64_MIN. Taking one off before the negation and again
          // after keeps 2^63 in range: -(2^63 - 1) - 1. The text -0 is stored as integer 0.
          if (!iv.overflow && iv.magnitude <= uint64_t{1} << 63) {
            *target = iv.magnitude == 0 ? int64_t{0} : -static_cast<int64_t>(iv.magnitude - 1) - 1;
            break;
          }
        }
        // Floating numbers come here, and so do integers beyond 64 bits: 18446744073709551616
        // becomes a double and may lose digits.
        const auto d = parse_float_text(n.text);
        if (!d) return std::unexpected(r.error(msg::kNumberOutOfRange));
        *target = *d;
      }
    }
    // Find the place of the next value, closing what ends here.
    for (;;) {
      if (open.empty()) {
        MORVIX_TRY(r.finish());
        return root;
      }
      Value* top = open.back();
      if (top->is_array()) {
        // A vector<bool> element can't bind to bool&, so the flag is passed as a copy and written
        // back.
        bool f = first.back();
        const bool more = MORVIX_TRY(r.next_element(f));
        first.back() = f;
        if (more) {
          // A null holds the place until the outer loop writes the element through `target`.
          top->push_back(nullptr);
          target = &top->back();
          break;
        }
        MORVIX_TRY(r.end_array());
      } else {
        bool f = first.back();
        const auto key = MORVIX_TRY(r.next_key(f, scratch));
        first.back() = f;
        if (key) {
          // Appended to the underlying list, not looked up: a repeated key stays a second member,
          // so the record readers can refuse it as they do in text.
          auto& members = static_cast<Value::object_t::Container&>(top->get_ref<Value::object_t&>());
          members.emplace_back(std::string(*key), nullptr);
          target = &members.back().second;
          break;
        }
        MORVIX_TRY(r.end_object());
      }
      // The container that closed was a value of its parent, so the loop looks at the parent next.
      open.pop_back();
      first.pop_back();
    }
  }
}

}  // namespace morvix::json
