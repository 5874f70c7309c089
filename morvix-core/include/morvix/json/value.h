// The tree type of JSON values: nlohmann's ordered_json, only the container for page arguments and
// answers built as a tree. Its dump() is not shortest-round-trip and its parser's texts differ, so
// text in and out goes through json/writer.h and json/reader.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace morvix::json {

using Value = nlohmann::ordered_json;

// What visit() hands over for the containers.
struct ObjectOf {
  const Value& value;
};
struct ArrayOf {
  const Value& value;
};

// Calls `f` with the content of `v` as its own type: ObjectOf, ArrayOf, std::string_view, bool,
// int64_t, uint64_t, double, const Value::binary_t&, or std::nullptr_t (null and discarded).
template <class F>
decltype(auto) visit(const Value& v, F&& f) {
  switch (v.type()) {
    case Value::value_t::object:
      return f(ObjectOf{v});
    case Value::value_t::array:
      return f(ArrayOf{v});
    case Value::value_t::string:
      return f(std::string_view(v.get_ref<const std::string&>()));
    case Value::value_t::boolean:
      return f(v.get<bool>());
    case Value::value_t::number_integer:
      return f(v.get<int64_t>());
    case Value::value_t::number_unsigned:
      return f(v.get<uint64_t>());
    case Value::value_t::number_float:
      return f(v.get<double>());
    case Value::value_t::binary:
      return f(v.get_binary());
    case Value::value_t::null:
    case Value::value_t::discarded:
    default:
      return f(nullptr);
  }
}

// One callable from several lambdas, for visit().
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace morvix::json
