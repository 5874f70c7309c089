// Declared records and the kinds of their members. Records are declared once and then read (from
// text or from an ordered_json) and written:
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
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "morvix/error.h"
#include "morvix/json/reader.h"
#include "morvix/json/writer.h"

namespace morvix::json {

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

// ---- built-in kinds ----

namespace detail {
// Value-mode helpers shared by the kinds.
Error value_invalid_type(const Value& v, std::string_view expected);
const Value* find_member(const Value& object, std::string_view key);
}  // namespace detail

template <std::integral I>
requires(!std::same_as<I, bool>) struct Kind<I> {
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

}  // namespace morvix::json
