// JSON text in. Every document read from a file goes through JsonReader (or parse_value), so that
// error texts and their line/column are the same everywhere.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "morvix/error.h"
#include "morvix/json/value.h"

namespace morvix::json {

// ---------------------------------------------------------------------------------------------
// Messages of the reader (exact texts) and the found-value description
// ---------------------------------------------------------------------------------------------

namespace msg {
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
// Expected-kind names.
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kPair = "a tuple of size 2";
inline constexpr std::string_view kF64 = "f64";
// Value mode: an array with more values than the record has members.
inline constexpr std::string_view kFewerElementsInArray = "fewer elements in array";

// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "missing field `{key}`"
std::string missing_field(std::string_view key);
// "duplicate field `{key}`"
std::string duplicate_field(std::string_view key);
// "invalid length {n}, expected {expected}"
std::string invalid_length(size_t n, std::string_view expected);
// "unknown variant `{found}`, expected one of `a`, `b`, `c`" (for records tagged by a member).
std::string unknown_variant(std::string_view found, std::span<const std::string_view> variants);
}  // namespace msg

// What a found value looks like in "invalid type/value: {found}, ...": "integer `5`",
// "floating point `10.0`" (format_f64), "boolean `true`", "string \"a\\\"b\"" (quoted, escaped),
// "null", "sequence", "map".
namespace found {
std::string integer(std::string_view decimal_digits);
std::string integer(int64_t v);
std::string integer(uint64_t v);
std::string floating(double v);
std::string boolean(bool b);
std::string string(std::string_view s);
inline constexpr std::string_view kNull = "null";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";
// The description of a parsed value.
std::string describe(const Value& v);
}  // namespace found
// ---------------------------------------------------------------------------------------------
// Pull reader over bytes
// ---------------------------------------------------------------------------------------------

enum class NumberKind { integer, floating };

struct Number {
  std::string_view text;  // as written, sign included
  NumberKind kind = NumberKind::integer;
};

// Reads JSON text token by token. White space is blank, tab, LF and CR only. Errors carry the
// message followed by " at line L column C" (line from 1, column in bytes from the last line
// feed); the position is computed only when an error is raised.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  size_t offset() const { return pos_; }

  // Skips white space; the next byte without consuming it, or -1 at the end.
  int peek();
  // Consumes one byte (after peek()).
  void bump() { ++pos_; }

  // `message` at the current offset / at the byte that peek() showed (one further).
  Error error(std::string_view message) const;
  Error peek_error(std::string_view message) const;
  // " at line L column C" for a byte offset.
  std::string position(size_t offset) const;

  // The next value must be a number; its text and kind. Otherwise "invalid type" with `expected`.
  Result<Number> number(std::string_view expected);
  Result<double> read_f64();
  Result<bool> read_bool();
  // Escapes decoded; the view points into the text or into `scratch`.
  Result<std::string_view> read_string_ref(std::string& scratch);
  Result<std::string> read_string();
  template <std::integral I>
  Result<I> read_int(std::string_view expected);

  // Any well-formed value, however deeply nested, without recursion.
  Status skip_value();

  // The invalid-type error for the value that begins here: a scalar is consumed to be described
  // (the position falls after it), a container is not (the position falls before it).
  Error invalid_type(std::string_view expected);

  // Object members, after '{' was consumed: the next key (decoded) and its colon consumed, or
  // nothing when '}' is next (left for end_object). `first` starts true.
  Result<std::optional<std::string_view>> next_key(bool& first, std::string& scratch);
  // The ':' after a key read with next_key_only.
  Status colon();
  // next_key without the colon (duplicate keys are reported before the colon).
  Result<std::optional<std::string_view>> next_key_only(bool& first, std::string& scratch);
  // Consumes '}' (a ',' before it is "trailing comma", anything else "trailing characters").
  Status end_object();
  // Array elements, after '[' was consumed: true when an element begins, false at ']'.
  Result<bool> next_element(bool& first);
  // Consumes ']' (further values are "trailing characters").
  Status end_array();
  // Only white space may follow.
  Status finish();

 private:
  Result<std::string_view> scan_string(std::string* scratch);  // after the opening quote
  Status parse_ident(std::string_view rest);
  Status parse_hex4(uint32_t& out);
  Result<Number> scan_number();  // at '-' or a digit
  Status parse_escape(std::string* scratch);

  friend Result<Value> parse_value(std::string_view text);

  std::string_view text_;
  size_t pos_ = 0;
};

// Parses a whole text into a tree with the reader's rules and messages. Integers beyond 64 bits
// become floats. Nesting deeper than kMaxTreeDepth is refused ("recursion limit exceeded"): the
// tree's own copy, compare and dump recurse, so a crafted file must not reach them. A repeated key
// is kept as a further member (find() and operator[] see the first), so that read_value refuses it
// with "duplicate field `{}`".
Result<Value> parse_value(std::string_view text);
inline constexpr size_t kMaxTreeDepth = 128;

// Integer parsing from a number token, exact: "-0" is 0, fractions and exponents are refused.
struct IntegerValue {
  bool negative = false;
  uint64_t magnitude = 0;
  bool overflow = false;  // beyond 64 bits
};
IntegerValue parse_integer_text(std::string_view digits);
// A number token as a double: underflow gives ±0.0, overflow fails.
std::optional<double> parse_float_text(std::string_view text);

// Short type names used in "expected ..." for the integer kinds: "u32", "i64", ...
template <std::integral I>
constexpr std::string_view integer_kind_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

// The integer kinds' range check shared by text and value mode. `found_text` is the decimal text
// of the value found.
template <std::integral I>
Result<I> integer_in_range(const IntegerValue& v, std::string_view found_text) {
  constexpr std::string_view expected = integer_kind_name<I>();
  auto refuse = [&] { return fail(msg::invalid_value(found::integer(found_text), expected)); };
  if (v.overflow) return refuse();
  if (v.negative) {
    if constexpr (std::is_unsigned_v<I>) {
      if (v.magnitude != 0) return refuse();
      return I{0};
    } else {
      const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<I>::max()) + 1;
      if (v.magnitude > limit) return refuse();
      return static_cast<I>(-static_cast<int64_t>(v.magnitude - 1) - 1);
    }
  }
  if (v.magnitude > static_cast<uint64_t>(std::numeric_limits<I>::max())) return refuse();
  return static_cast<I>(v.magnitude);
}

template <std::integral I>
Result<I> JsonReader::read_int(std::string_view expected) {
  const Number n = MORVIX_TRY(number(expected));
  if (n.kind == NumberKind::floating) {
    const auto d = parse_float_text(n.text);
    if (!d) return std::unexpected(error(msg::kNumberOutOfRange));
    return std::unexpected(error(msg::invalid_type(found::floating(*d), expected)));
  }
  auto r = integer_in_range<I>(parse_integer_text(n.text), n.text);
  if (!r) return std::unexpected(error(r.error().message()));
  return *r;
}

}  // namespace morvix::json
