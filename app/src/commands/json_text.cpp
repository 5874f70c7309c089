/*
 * Turns Json values into text in two forms: compact JSON, and short descriptions of a single
 * value. The compact writer walks the value recursively and appends to one string, handing strings
 * and floats to helpers that the descriptions partly share. Floats therefore read the same in both
 * forms.
 */
#include "commands/json_text.h"

#include <charconv>
#include <cmath>

namespace morvix::commands {

namespace {

// Uses the shortest digits that read back as the same double. NaN and the infinities have no JSON
// form and become null.
void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, r.ptr - buf);
  out += s;
  // Keeps a float recognisable as one: 10.0 comes out of to_chars as "10" and is written "10.0",
  // while "1e+30" stays as it is.
  if (s.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

void append_string(std::string& out, const std::string& s) {
  Json j = s;
  // Invalid UTF-8 is replaced with U+FFFD; the library's default handler would throw here.
  out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        write(out, it.value());
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::number_float:
      append_f64(out, v.get<double>());
      break;
    default:
      // Null, booleans and integers need no special form.
      out += v.dump();
  }
}

}  // namespace

std::string write_compact(const Json& value) {
  std::string out;
  write(out, value);
  return out;
}

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: {
      std::string s;
      append_f64(s, value.get<double>());
      return "floating point `" + s + "`";
    }
    case Json::value_t::string:
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      // Containers are named only, so a large argument cannot swell the message.
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace morvix::commands
