// The reader of recording targets: a record tagged by "kind", read with the JSON module's texts.
#include <algorithm>
#include <array>

#include "morvix/capture/targets.h"

namespace morvix::capture {

namespace {

constexpr std::string_view kTargetExpected = "internally tagged enum RecordTarget";
constexpr std::string_view kVariantIdentifier = "variant identifier";
constexpr std::array<std::string_view, 3> kKinds = {"monitor", "window", "region"};

// Assigns only after a successful read; on failure the error goes to the caller and out keeps its
// value.
template <class T>
Status read_field(const json::Value& v, T& out) {
  out = MORVIX_TRY(json::Kind<T>::read(v));
  return {};
}

// One variant's fields: their keys in declaration order and a reader for each.
struct Field {
  std::string_view key;
  Status (*read)(const json::Value&, RecordTarget&);
};

// The member pointer is a template argument, so each instantiation is a plain function that fits
// Field::read. std::get throws if t holds another variant, which is why empty_of must have built t
// for the same kind first.
template <class V, class M, M V::*Ptr>
Status read_into(const json::Value& v, RecordTarget& t) {
  return read_field(v, std::get<V>(t.value).*Ptr);
}

using M = RecordTarget::Monitor;
using W = RecordTarget::Window;
using R = RecordTarget::Region;

// The index is a position in kKinds, and variant_name and empty_of depend on the same order. The
// order of the fields matters too: it is their position in the array form and the order in which
// missing ones are reported.
const std::vector<Field>& fields_of(size_t kind) {
  static const std::vector<Field> monitor = {{"name", read_into<M, std::string, &M::name>}};
  static const std::vector<Field> window = {{"title", read_into<W, std::string, &W::title>}};
  static const std::vector<Field> region = {{"name", read_into<R, std::string, &R::name>},
                                            {"x", read_into<R, int32_t, &R::x>},
                                            {"y", read_into<R, int32_t, &R::y>},
                                            {"w", read_into<R, uint32_t, &R::w>},
                                            {"h", read_into<R, uint32_t, &R::h>}};
  return kind == 0 ? monitor : kind == 1 ? window : region;
}

std::string_view variant_name(size_t kind) { return kind == 0 ? "Monitor" : kind == 1 ? "Window" : "Region"; }

// Yields the index into kKinds. The match is exact, so "Monitor" is an unknown variant while
// "monitor" gives 0.
Result<size_t> read_kind(const json::Value& v) {
  if (!v.is_string()) return fail(json::msg::invalid_type(json::found::describe(v), kVariantIdentifier));
  const std::string& s = v.get_ref<const std::string&>();
  for (size_t i = 0; i < kKinds.size(); ++i)
    if (s == kKinds[i]) return i;
  return fail(json::msg::unknown_variant(s, kKinds));
}

RecordTarget empty_of(size_t kind) {
  if (kind == 0) return {M{}};
  if (kind == 1) return {W{}};
  return {R{}};
}

std::string count_text(size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

}  // namespace

// Takes two shapes: an object with a "kind" key, or an array with the kind first, such as
// ["region", "a", 0, 0, 640, 480].
Result<RecordTarget> read_record_target(const json::Value& v) {
  if (v.is_object()) {
    auto kind_it = v.find("kind");
    if (kind_it == v.end()) return fail(json::msg::missing_field("kind"));
    const size_t kind = MORVIX_TRY(read_kind(*kind_it));
    RecordTarget out = empty_of(kind);
    const std::vector<Field>& fields = fields_of(kind);
    // Present fields in the byte order of their keys: the first faulty one decides.
    std::vector<const Field*> by_key;
    for (const Field& f : fields) by_key.push_back(&f);
    // For a region the order is h, name, w, x, y, so if both x and h have a wrong type, h is
    // reported.
    std::sort(by_key.begin(), by_key.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
    for (const Field* f : by_key) {
      auto it = v.find(std::string(f->key));
      if (it != v.end()) MORVIX_TRY(f->read(*it, out));
    }
    // Runs after the reads, so a faulty field that is present wins over a missing one. Here
    // declaration order counts: a region without x and h reports x. Unknown keys are ignored.
    for (const Field& f : fields)
      if (v.find(std::string(f.key)) == v.end()) return fail(json::msg::missing_field(f.key));
    return out;
  }
  if (v.is_array()) {
    if (v.empty()) return fail(json::msg::missing_field("kind"));
    const size_t kind = MORVIX_TRY(read_kind(v[0]));
    RecordTarget out = empty_of(kind);
    const std::vector<Field>& fields = fields_of(kind);
    // The kind itself is not counted: ["region", "a", 0] gives 2 where 5 are needed.
    const size_t given = v.size() - 1;
    if (given < fields.size())
      return fail(
          json::msg::invalid_length(given, "struct variant RecordTarget::" + std::string(variant_name(kind)) +
                                               " with " + count_text(fields.size())));
    // Both length errors come before any field is read, so a wrong count hides a wrong type.
    if (given > fields.size()) return fail(json::msg::invalid_length(given, count_text(fields.size())));
    // Element 0 is the kind, hence the shift by one: v[1] fills fields[0].
    for (size_t i = 0; i < fields.size(); ++i) MORVIX_TRY(fields[i].read(v[i + 1], out));
    return out;
  }
  return fail(json::msg::invalid_type(json::found::describe(v), kTargetExpected));
}

}  // namespace morvix::capture

std::string morvix::json::Kind<morvix::capture::RecordTarget>::expected() {
  return "internally tagged enum RecordTarget";
}
