// Writing: the float form, string escapes and the pretty/compact emitter.
#include "morvix/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "morvix/common/text.h"

namespace morvix::json {

// Infinities and NaN have no JSON number form and are written as null, so they don't read back as
// numbers.
void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Zero is handled apart since -0.0 equals 0.0 and only signbit can tell them apart.
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // to_chars gives the shortest round-trip digits; we only lay them out.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  size_t n = 0;
  // Gathers the digits without the point, so that the value is d.ddd times ten to the power e,
  // whatever layout is chosen below.
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[n++] = *p++;
  }
  ++p;  // 'e'
  const bool neg_exp = *p == '-';
  ++p;  // sign
  int e = 0;
  while (p < end) e = e * 10 + (*p++ - '0');
  if (neg_exp) e = -e;

  // Exponents from -5 to 15 are written plainly. For 1.5e-5 the digits are "15", and "0." with
  // four zeros before them gives 0.000015.
  if (e >= -5 && e <= 15) {
    if (e < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-e - 1), '0');
      out.append(digits, n);
    } else if (n <= static_cast<size_t>(e) + 1) {
      // All digits lie before the point: 1200 has digits "12" and e = 3, so two zeros follow. The
      // ".0" keeps the number floating when it is read back.
      out.append(digits, n);
      out.append(static_cast<size_t>(e) + 1 - n, '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 123.45 has e = 2, so three digits go before it.
      out.append(digits, static_cast<size_t>(e) + 1);
      out += '.';
      out.append(digits + e + 1, n - static_cast<size_t>(e) - 1);
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  out += 'e';
  // The sign is written for both directions and the exponent is converted again to drop padding
  // zeros: 1e+16, and 1e-7 where to_chars gave e-07.
  out += e < 0 ? '-' : '+';
  char eb[8];
  const auto er = std::to_chars(eb, eb + sizeof eb, e < 0 ? -e : e);
  out.append(eb, er.ptr);
}

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Shared by append_string and found::string. Backspace and form feed are missing because the two
// write them differently. An empty result means there is no short form.
std::string_view short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    // Plain ASCII stays in the pending run and is copied later in one piece.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const Utf8Step step = next_utf8(s.substr(i));
      if (step.valid) {
        i += step.length;
        continue;
      }
      // Invalid UTF-8 is replaced by U+FFFD and passed over by the step's length, so the output
      // remains valid UTF-8 for any input.
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      i += step.length;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (const std::string_view e = short_escape(c); !e.empty()) {
      out += e;
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

JsonWriter::JsonWriter(Layout layout) : layout_(layout) {}

void JsonWriter::newline_indent() {
  if (layout_ != Layout::pretty) return;
  out_ += '\n';
  // Two spaces for each open container; callers must push or pop has_items_ first.
  out_.append(2 * has_items_.size(), ' ');
}

void JsonWriter::before_value() {
  // key() has already written the comma and the indent, so the value after it adds nothing.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  // The flag is set by the first item, so a comma comes before each later one.
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  newline_indent();
}

void JsonWriter::open(char c) {
  before_value();
  out_ += c;
  has_items_.push_back(false);
}

void JsonWriter::close(char c) {
  // Read before the pop, and the newline comes after it, so the bracket lines up with its parent's
  // items. An empty container stays {} or [] in the pretty layout too.
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (had) newline_indent();
  out_ += c;
}

JsonWriter& JsonWriter::begin_object() {
  open('{');
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  open('[');
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  // Needs an open object, since back() on an empty list is undefined. One value must follow each
  // key.
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  newline_indent();
  append_string(out_, k);
  if (layout_ == Layout::pretty) {
    out_ += ": ";
  } else {
    out_ += ':';
  }
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

namespace {

template <class I>
void append_integer(std::string& out, I v) {
  // Room enough for 64-bit integers, whose longest forms take 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

JsonWriter& JsonWriter::value(int64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

JsonWriter& JsonWriter::value(uint64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

JsonWriter& JsonWriter::value(double v) {
  before_value();
  append_f64(out_, v);
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

// Calls itself for each nested value, so stack use grows with the depth of the tree. Members are
// written in stored order, repeated keys included.
JsonWriter& JsonWriter::write(const Value& v) {
  return visit(v, Overloaded{
                      [&](ObjectOf o) -> JsonWriter& {
                        begin_object();
                        for (auto it = o.value.begin(); it != o.value.end(); ++it) {
                          key(it.key());
                          write(it.value());
                        }
                        return end_object();
                      },
                      [&](ArrayOf a) -> JsonWriter& {
                        begin_array();
                        for (const Value& e : a.value) write(e);
                        return end_array();
                      },
                      // Not produced by our code; written as nlohmann would, a list of byte values.
                      [&](const Value::binary_t& bytes) -> JsonWriter& {
                        begin_array();
                        // The cast picks the uint64_t overload; a bare uint8_t would match several
                        // equally well.
                        for (uint8_t b : bytes) value(static_cast<uint64_t>(b));
                        return end_array();
                      },
                      [&](auto scalar) -> JsonWriter& { return value(scalar); },
                  });
}

std::string to_compact(const Value& v) {
  JsonWriter w(Layout::compact);
  w.write(v);
  return w.take();
}

std::string to_pretty(const Value& v) {
  JsonWriter w(Layout::pretty);
  w.write(v);
  return w.take();
}

}  // namespace morvix::json
