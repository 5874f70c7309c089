// The value-mode readers of the built-in kinds and the pair's text reader.
#include "morvix/json/records.h"

#include <string>
#include <string_view>
#include <utility>

namespace morvix::json {

namespace detail {

// A tree keeps no text positions, so unlike JsonReader::invalid_type this error says only what was
// found and what was expected.
Error value_invalid_type(const Value& v, std::string_view expected) {
  return Error(msg::invalid_type(found::describe(v), expected));
}

// Searches in order and gives the first match if a key is repeated. The pointer leads into
// `object`; null means no such member or no object, while a member whose value is JSON null still
// gives a pointer.
const Value* find_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();
  }
  return nullptr;
}

}  // namespace detail

Result<double> Kind<double>::read(const Value& v) {
  // Any number kind is converted, so a stored integer 5 reads as 5.0.
  if (v.is_number()) return v.get<double>();
  return std::unexpected(detail::value_invalid_type(v, msg::kF64));
}

Result<bool> Kind<bool>::read(const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(detail::value_invalid_type(v, msg::kBoolean));
}

Result<std::string> Kind<std::string>::read(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(detail::value_invalid_type(v, msg::kString));
}

Result<std::pair<double, double>> Kind<std::pair<double, double>>::read(JsonReader& r) {
  const int c = r.peek();
  if (c < 0) return std::unexpected(r.peek_error(msg::kEofValue));
  if (c != '[') return std::unexpected(r.invalid_type(msg::kPair));
  r.bump();
  P out;
  double* slots[2] = {&out.first, &out.second};
  bool first = true;
  for (size_t i = 0; i < 2; ++i) {
    const bool more = MORVIX_TRY(r.next_element(first));
    if (!more) {
      // The bracket is consumed before the error, so [5] reports length 1 at its closing bracket.
      MORVIX_TRY(r.end_array());
      return std::unexpected(r.error(msg::invalid_length(i, msg::kPair)));
    }
    *slots[i] = MORVIX_TRY(r.read_f64());
  }
  // A third element fails here as trailing characters.
  MORVIX_TRY(r.end_array());
  return out;
}

Result<std::pair<double, double>> Kind<std::pair<double, double>>::read(const Value& v) {
  if (!v.is_array()) return std::unexpected(detail::value_invalid_type(v, msg::kPair));
  P out;
  double* slots[2] = {&out.first, &out.second};
  for (size_t i = 0; i < 2; ++i) {
    // The bound is tested before v[i]. Elements are read in turn, so a wrong type in the first two
    // is reported before an excess length.
    if (i >= v.size()) return fail(msg::invalid_length(i, msg::kPair));
    *slots[i] = MORVIX_TRY(Kind<double>::read(v[i]));
  }
  if (v.size() > 2) return fail(msg::invalid_length(v.size(), msg::kFewerElementsInArray));
  return out;
}

}  // namespace morvix::json
