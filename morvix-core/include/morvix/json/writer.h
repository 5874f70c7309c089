// JSON text out. Every stored document, answer and event payload is written by JsonWriter, so that
// floats and layouts are the same everywhere.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "morvix/json/value.h"

namespace morvix::json {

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
// The backslash escape of a quote, a backslash, LF, CR or TAB, which the JSON writer and the
// reader's messages share; empty for any other byte.
std::string_view short_escape(unsigned char c);

// A streaming emitter. Calls must form one well-formed value (a key before every object member);
// the writer does not check this.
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
  requires(!std::same_as<I, bool> && !std::same_as<I, int64_t> &&
           !std::same_as<I, uint64_t>) JsonWriter& value(I v) {
    if constexpr (std::is_signed_v<I>)
      return value(static_cast<int64_t>(v));
    else
      return value(static_cast<uint64_t>(v));
  }
  JsonWriter& value(double v);
  JsonWriter& value(float v) { return value(static_cast<double>(v)); }
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  // An absent value is written as null.
  template <class V>
  JsonWriter& value(const std::optional<V>& v) {
    return v ? value(*v) : null();
  }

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

}  // namespace morvix::json
