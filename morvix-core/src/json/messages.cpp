// The reader's messages and the descriptions of found values (exact texts).
#include <span>
#include <string>
#include <string_view>

#include "morvix/json/reader.h"
#include "morvix/json/writer.h"

namespace morvix::json {

namespace msg {

// Both parts arrive ready-worded: `found` is usually built by the functions in namespace found
// below. No position is included, since JsonReader::error adds it while the tree readers have none
// to give.
std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// `n` is the count of elements that were found, not the count wanted, so a one-element pair reads
// "invalid length 1, expected ...".
std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// The list is worded by its size: two variants are joined by "or", three or more become "one of
// `a`, `b`, `c`". The order is the caller's.
std::string unknown_variant(std::string_view found, std::span<const std::string_view> variants) {
  std::string s = "unknown variant `" + std::string(found) + "`, expected ";
  auto tick = [](std::string_view v) { return "`" + std::string(v) + "`"; };
  if (variants.empty()) {
    s += "there are no variants";
  } else if (variants.size() == 1) {
    s += tick(variants[0]);
  } else if (variants.size() == 2) {
    s += tick(variants[0]) + " or " + tick(variants[1]);
  } else {
    s += "one of ";
    for (size_t i = 0; i < variants.size(); ++i) {
      if (i) s += ", ";
      s += tick(variants[i]);
    }
  }
  return s;
}

}  // namespace msg

namespace found {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

// Takes the digits as text so that an integer of any length, even one beyond 64 bits, is quoted
// just as it was written.
std::string integer(std::string_view decimal_digits) {
  return "integer `" + std::string(decimal_digits) + "`";
}
std::string integer(int64_t v) { return integer(std::string_view(std::to_string(v))); }
std::string integer(uint64_t v) { return integer(std::string_view(std::to_string(v))); }
std::string floating(double v) { return "floating point `" + format_f64(v) + "`"; }
std::string boolean(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string string(std::string_view s) {
  // Quoted with the escapes a reader of the message needs to see where the text ends.
  std::string out = "string \"";
  // Bytes are taken unsigned because UTF-8 bytes from 0x80 up would be negative as signed chars
  // and fall into the control branch; here they are copied unchanged.
  for (const unsigned char c : s) {
    if (const std::string_view e = short_escape(c); !e.empty()) {
      out += e;
    } else if (c == '\0') {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      if (c >= 16) out += kHex[c >> 4];
      out += kHex[c & 15];
      out += '}';
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Picks the wording by the value's kind; containers are named without their contents, while
// scalars are quoted with their value.
std::string describe(const Value& v) {
  return visit(v, Overloaded{
                      [](ObjectOf) { return std::string(kMap); },
                      [](ArrayOf) { return std::string(kSequence); },
                      [](std::string_view s) { return string(s); },
                      [](bool b) { return boolean(b); },
                      [](int64_t i) { return integer(i); },
                      [](uint64_t u) { return integer(u); },
                      [](double d) { return floating(d); },
                      [](const Value::binary_t&) { return std::string("byte array"); },
                      [](std::nullptr_t) { return std::string(kNull); },
                  });
}

}  // namespace found

}  // namespace morvix::json
