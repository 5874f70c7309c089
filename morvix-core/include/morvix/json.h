// JSON text in and out. Every stored document, answer and event payload is written by JsonWriter and
// every document read from a file goes through JsonReader, so that floats, layouts and error texts
// are the same everywhere. nlohmann's ordered_json is only the container for page arguments and
// answers built as a tree: its dump() is not shortest-round-trip and its parser's texts differ.
//
// Records are declared once and then read (from text or from an ordered_json) and written:
//
//   template <> struct morvix::json::Record<CameraMeta> {
//     static constexpr std::string_view name = "CameraMeta";
//     static constexpr auto members = std::make_tuple(
//         member("width", &CameraMeta::width), member("height", &CameraMeta::height),
//         member("fps", &CameraMeta::fps), member("offset", &CameraMeta::offset),
//         member("pauses", &CameraMeta::pauses));
//   };
//   Result<CameraMeta> m = json::read_text<CameraMeta>(bytes);       // "... at line 3 column 14"
//   Result<std::vector<EditSlice>> s = json::read_value<std::vector<EditSlice>>(args["edits"]);
//   std::string text = json::to_text(meta, json::Layout::pretty);
//
// Member kinds: the integer types (u32, i32, ...), double, bool, std::string, std::vector<T>,
// std::pair<double, double> (a two-element array), other records, and json::Value (value mode only).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvix/error.h"

namespace morvix::json {

using Value = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Floats
// ---------------------------------------------------------------------------------------------

// Shortest digits that read back to the same double, laid out by the decimal exponent E: "0.0"
// for zero ("-0.0" for negative zero), plain notation for E in [-5, 15] with a whole value ending
// in ".0" ("12.0", "0.00001", "1000000000000000.0"), otherwise "1e+16", "2.5e-7", "9.99e-6";
// NaN and infinities as "null". Locale-independent.
std::string format_f64(double v);
void append_f64(std::string& out, double v);

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

// pretty: two-space indent, `"key": value`, one member or element per line, "[]"/"{}" when empty,
// no final line break. compact: no white space at all.
enum class Layout { pretty, compact };

// Appends `s` as a quoted JSON string: `"` `\` and control characters escaped (\b \t \n \f \r, the
// others as \u00xx), everything else as raw UTF-8; an invalid UTF-8 sequence becomes U+FFFD.
void append_string(std::string& out, std::string_view s);

// A streaming emitter. Calls must form one well-formed value (a key before every object member);
// the writer does not check this beyond debug assertions.
class JsonWriter {
 public:
  explicit JsonWriter(Layout layout = Layout::compact);

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  JsonWriter& null();
  JsonWriter& value(std::nullptr_t) { return null(); }
  JsonWriter& value(bool b);
  JsonWriter& value(int64_t v);
  JsonWriter& value(uint64_t v);
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, int64_t> && !std::same_as<I, uint64_t>)
  JsonWriter& value(I v) {
    if constexpr (std::is_signed_v<I>) return value(static_cast<int64_t>(v));
    else return value(static_cast<uint64_t>(v));
  }
  JsonWriter& value(double v);
  JsonWriter& value(float v) { return value(static_cast<double>(v)); }
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }

  // A whole tree, its object members in the container's order. Floats use format_f64.
  JsonWriter& write(const Value& v);

  template <class V>
  JsonWriter& member(std::string_view k, const V& v) {
    key(k);
    return value(v);
  }

  void reserve(size_t n) { out_.reserve(n); }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void newline_indent();

  std::string out_;
  Layout layout_;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
};

// The whole value as text.
std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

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
// Command arguments: the texts the pages see when an argument is refused
// ---------------------------------------------------------------------------------------------

namespace args {
// "invalid args `{key}` for command `{command}`: {cause}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);
// "command {command} missing required key {key}"
std::string missing_key(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload(std::string_view command, std::string_view key);
}  // namespace args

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
// tree's own copy, compare and dump recurse, so a crafted file must not reach them. A repeated key is kept as a further member (find()
// and operator[] see the first), so that read_value refuses it with "duplicate field `{}`".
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
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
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

// ---------------------------------------------------------------------------------------------
// Declarative records and value kinds
// ---------------------------------------------------------------------------------------------

template <class T, class M>
struct Member {
  std::string_view key;
  M T::*ptr;
  using type = M;
};

template <class T, class M>
constexpr Member<T, M> member(std::string_view key, M T::*ptr) {
  return {key, ptr};
}

// Specialise with `static constexpr std::string_view name` (for "struct {name}") and
// `static constexpr auto members = std::make_tuple(member(...), ...)` in declaration order.
template <class T>
struct Record;

template <class T>
concept RecordType = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::members;
};

// How one C++ type is read and written. Specialise for a type of your own when none of the
// built-in kinds fits (a record tagged by a member, for instance):
//   static std::string expected();                       // for "invalid type: ..., expected {}"
//   static Result<T> read(JsonReader& r);                // text mode, messages with position
//   static Result<T> read(const Value& v);               // value mode, messages without
//   static void write(JsonWriter& w, const T& v);
template <class T, class = void>
struct Kind;

template <class T>
Result<T> read_text(std::string_view text);
template <class T>
Result<T> read_value(const Value& v);
template <class T>
void write_value(JsonWriter& w, const T& v);
template <class T>
std::string to_text(const T& v, Layout layout);

// Reads the value of the member `key` of an object in value mode: "missing field `{key}`" when the
// object has none. For records that pick their members by a tag.
template <class T>
Result<T> read_member(const Value& object, std::string_view key);

// Page arguments: the member `key` of `args` read as T; the error text is the one the page sees,
// "invalid args `{key}` for command `{command}`: {cause}".
template <class T>
Result<T> read_arg(const Value& args, std::string_view command, std::string_view key);
// Absent or null counts as not given.
template <class T>
Result<std::optional<T>> read_optional_arg(const Value& args, std::string_view command, std::string_view key);

// ---- built-in kinds ----

namespace detail {
// Value-mode helpers shared by the kinds.
Error value_invalid_type(const Value& v, std::string_view expected);
const Value* find_member(const Value& object, std::string_view key);
}  // namespace detail

template <std::integral I>
  requires(!std::same_as<I, bool>)
struct Kind<I> {
  static std::string expected() { return std::string(integer_kind_name<I>()); }
  static Result<I> read(JsonReader& r) { return r.read_int<I>(integer_kind_name<I>()); }
  static Result<I> read(const Value& v) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      return integer_in_range<I>(IntegerValue{false, u, false}, std::to_string(u));
    }
    if (v.is_number_integer()) {
      const int64_t s = v.get<int64_t>();
      const uint64_t mag = s < 0 ? static_cast<uint64_t>(-(s + 1)) + 1 : static_cast<uint64_t>(s);
      return integer_in_range<I>(IntegerValue{s < 0, mag, false}, std::to_string(s));
    }
    return std::unexpected(detail::value_invalid_type(v, integer_kind_name<I>()));
  }
  static void write(JsonWriter& w, I v) { w.value(v); }
};

template <>
struct Kind<double> {
  static std::string expected() { return std::string(msg::kF64); }
  static Result<double> read(JsonReader& r) { return r.read_f64(); }
  static Result<double> read(const Value& v);
  static void write(JsonWriter& w, double v) { w.value(v); }
};

template <>
struct Kind<bool> {
  static std::string expected() { return std::string(msg::kBoolean); }
  static Result<bool> read(JsonReader& r) { return r.read_bool(); }
  static Result<bool> read(const Value& v);
  static void write(JsonWriter& w, bool v) { w.value(v); }
};

template <>
struct Kind<std::string> {
  static std::string expected() { return std::string(msg::kString); }
  static Result<std::string> read(JsonReader& r) { return r.read_string(); }
  static Result<std::string> read(const Value& v);
  static void write(JsonWriter& w, const std::string& v) { w.value(v); }
};

// Any value, kept as it is (value mode; in text mode it is refused as unsupported).
template <>
struct Kind<Value> {
  static std::string expected() { return "any value"; }
  static Result<Value> read(const Value& v) { return v; }
  static void write(JsonWriter& w, const Value& v) { w.write(v); }
};

template <class T>
struct Kind<std::vector<T>> {
  static std::string expected() { return std::string(msg::kSequence); }
  static Result<std::vector<T>> read(JsonReader& r) {
    const int c = r.peek();
    if (c < 0) return std::unexpected(r.peek_error(msg::kEofValue));
    if (c != '[') return std::unexpected(r.invalid_type(msg::kSequence));
    r.bump();
    std::vector<T> out;
    bool first = true;
    for (;;) {
      const bool more = MORVIX_TRY(r.next_element(first));
      if (!more) break;
      out.push_back(MORVIX_TRY(Kind<T>::read(r)));
    }
    MORVIX_TRY(r.end_array());
    return out;
  }
  static Result<std::vector<T>> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(detail::value_invalid_type(v, msg::kSequence));
    std::vector<T> out;
    out.reserve(v.size());
    for (const Value& e : v) out.push_back(MORVIX_TRY(Kind<T>::read(e)));
    return out;
  }
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) Kind<T>::write(w, e);
    w.end_array();
  }
};

// A pair of numbers as a two-element array (camera pauses).
template <>
struct Kind<std::pair<double, double>> {
  using P = std::pair<double, double>;
  static std::string expected() { return std::string(msg::kPair); }
  static Result<P> read(JsonReader& r);
  static Result<P> read(const Value& v);
  static void write(JsonWriter& w, const P& v) {
    w.begin_array();
    w.value(v.first);
    w.value(v.second);
    w.end_array();
  }
};

// ---- records ----

namespace detail {

template <class T>
constexpr size_t member_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::members)>>;
}

template <class T>
std::string struct_expected() {
  return "struct " + std::string(Record<T>::name);
}

template <class T>
std::string struct_length_expected() {
  return struct_expected<T>() + " with " + std::to_string(member_count<T>()) +
         (member_count<T>() == 1 ? " element" : " elements");
}

// Calls f(member, index) for each member in order.
template <class T, class F>
constexpr void for_each_member(F&& f) {
  std::apply(
      [&](const auto&... m) {
        size_t i = 0;
        (f(m, i++), ...);
      },
      Record<T>::members);
}

// Readers of each member by index, text and value mode.
template <class T, size_t I>
Status read_member_text(JsonReader& r, T& out) {
  const auto& m = std::get<I>(Record<T>::members);
  using M = typename std::remove_cvref_t<decltype(m)>::type;
  out.*(m.ptr) = MORVIX_TRY(Kind<M>::read(r));
  return {};
}

template <class T, size_t I>
Status read_member_value(const Value& v, T& out) {
  const auto& m = std::get<I>(Record<T>::members);
  using M = typename std::remove_cvref_t<decltype(m)>::type;
  out.*(m.ptr) = MORVIX_TRY(Kind<M>::read(v));
  return {};
}

template <class T, size_t... Is>
constexpr auto text_member_readers(std::index_sequence<Is...>) {
  return std::array<Status (*)(JsonReader&, T&), sizeof...(Is)>{&read_member_text<T, Is>...};
}

template <class T, size_t... Is>
constexpr auto value_member_readers(std::index_sequence<Is...>) {
  return std::array<Status (*)(const Value&, T&), sizeof...(Is)>{&read_member_value<T, Is>...};
}

template <class T>
int member_index(std::string_view key) {
  int found_index = -1;
  for_each_member<T>([&](const auto& m, size_t i) {
    if (found_index < 0 && m.key == key) found_index = static_cast<int>(i);
  });
  return found_index;
}

template <class T>
Result<T> read_record_text(JsonReader& r) {
  constexpr size_t K = member_count<T>();
  static_assert(K <= 64, "records have at most 64 members");
  static constexpr auto readers = text_member_readers<T>(std::make_index_sequence<K>{});
  const int c = r.peek();
  if (c < 0) return std::unexpected(r.peek_error(msg::kEofValue));
  T out{};
  if (c == '{') {
    r.bump();
    uint64_t seen = 0;
    bool first = true;
    std::string scratch;
    for (;;) {
      auto key = r.next_key_only(first, scratch);
      if (!key) return std::unexpected(std::move(key).error());
      if (!*key) break;
      const int idx = member_index<T>(**key);
      if (idx < 0) {
        MORVIX_TRY(r.colon());
        MORVIX_TRY(r.skip_value());
        continue;
      }
      if (seen & (uint64_t{1} << idx)) {
        std::string name(**key);
        r.peek();  // the position falls after the white space that follows the key
        return std::unexpected(r.error(msg::duplicate_field(name)));
      }
      seen |= uint64_t{1} << idx;
      MORVIX_TRY(r.colon());
      MORVIX_TRY(readers[static_cast<size_t>(idx)](r, out));
    }
    MORVIX_TRY(r.end_object());
    if (seen != (K == 64 ? ~uint64_t{0} : (uint64_t{1} << K) - 1)) {
      std::string missing;
      for_each_member<T>([&](const auto& m, size_t i) {
        if (missing.empty() && !(seen & (uint64_t{1} << i))) missing = std::string(m.key);
      });
      return std::unexpected(r.error(msg::missing_field(missing)));
    }
    return out;
  }
  if (c == '[') {
    r.bump();
    bool first = true;
    for (size_t i = 0; i < K; ++i) {
      const bool more = MORVIX_TRY(r.next_element(first));
      if (!more) {
        MORVIX_TRY(r.end_array());
        return std::unexpected(r.error(msg::invalid_length(i, struct_length_expected<T>())));
      }
      MORVIX_TRY(readers[i](r, out));
    }
    MORVIX_TRY(r.end_array());
    return out;
  }
  return std::unexpected(r.invalid_type(struct_expected<T>()));
}

template <class T>
Result<T> read_record_value(const Value& v) {
  constexpr size_t K = member_count<T>();
  static constexpr auto readers = value_member_readers<T>(std::make_index_sequence<K>{});
  T out{};
  if (v.is_object()) {
    // Members in the object's order, so the first faulty one decides, as in text mode.
    uint64_t seen = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const int idx = member_index<T>(it.key());
      if (idx < 0) continue;
      if (seen & (uint64_t{1} << idx)) return fail(msg::duplicate_field(it.key()));
      seen |= uint64_t{1} << idx;
      MORVIX_TRY(readers[static_cast<size_t>(idx)](it.value(), out));
    }
    if (seen != (K == 64 ? ~uint64_t{0} : (uint64_t{1} << K) - 1)) {
      std::string missing;
      for_each_member<T>([&](const auto& m, size_t i) {
        if (missing.empty() && !(seen & (uint64_t{1} << i))) missing = std::string(m.key);
      });
      return fail(msg::missing_field(missing));
    }
    return out;
  }
  if (v.is_array()) {
    const size_t n = v.size();
    for (size_t i = 0; i < K; ++i) {
      if (i >= n) return fail(msg::invalid_length(i, struct_length_expected<T>()));
      MORVIX_TRY(readers[i](v[i], out));
    }
    if (n > K) return fail(msg::invalid_length(n, msg::kFewerElementsInArray));
    return out;
  }
  return std::unexpected(value_invalid_type(v, struct_expected<T>()));
}

}  // namespace detail

template <RecordType T>
struct Kind<T> {
  static std::string expected() { return detail::struct_expected<T>(); }
  static Result<T> read(JsonReader& r) { return detail::read_record_text<T>(r); }
  static Result<T> read(const Value& v) { return detail::read_record_value<T>(v); }
  static void write(JsonWriter& w, const T& v) {
    w.begin_object();
    detail::for_each_member<T>([&](const auto& m, size_t) {
      using M = typename std::remove_cvref_t<decltype(m)>::type;
      w.key(m.key);
      Kind<M>::write(w, v.*(m.ptr));
    });
    w.end_object();
  }
};

// ---- entry points ----

template <class T>
Result<T> read_text(std::string_view text) {
  JsonReader r(text);
  T v = MORVIX_TRY(Kind<T>::read(r));
  MORVIX_TRY(r.finish());
  return v;
}

template <class T>
Result<T> read_value(const Value& v) {
  return Kind<T>::read(v);
}

template <class T>
void write_value(JsonWriter& w, const T& v) {
  Kind<T>::write(w, v);
}

template <class T>
std::string to_text(const T& v, Layout layout) {
  JsonWriter w(layout);
  Kind<T>::write(w, v);
  return w.take();
}

template <class T>
Result<T> read_member(const Value& object, std::string_view key) {
  const Value* m = detail::find_member(object, key);
  if (m == nullptr) return fail(msg::missing_field(key));
  return Kind<T>::read(*m);
}

template <class T>
Result<T> read_arg(const Value& args, std::string_view command, std::string_view key) {
  const Value* m = detail::find_member(args, key);
  if (m == nullptr) return fail(args::invalid_args(key, command, args::missing_key(command, key)));
  auto r = Kind<T>::read(*m);
  if (!r) return fail(args::invalid_args(key, command, r.error().message()));
  return r;
}

template <class T>
Result<std::optional<T>> read_optional_arg(const Value& args, std::string_view command, std::string_view key) {
  const Value* m = detail::find_member(args, key);
  if (m == nullptr || m->is_null()) return std::optional<T>{};
  auto r = Kind<T>::read(*m);
  if (!r) return fail(args::invalid_args(key, command, r.error().message()));
  return std::optional<T>(std::move(*r));
}

}  // namespace morvix::json
