/*
 * Converts a look between its JSON object and the Look struct. Both readers end in the same clamp,
 * so they return padding, radius and shadow within range; the strict one passes on the first type
 * error, while the lenient one drops a bad member and keeps the rest. The writer emits its values
 * as given, without clamping.
 */
#include "morvix/timeline/look.h"

#include <algorithm>

#include "morvix/json/records.h"

namespace morvix::timeline {

namespace {

// A null member counts as absent, so it leaves the default in place.
const json::Value* member_of(const json::Value& v, const char* key) {
  const auto it = v.find(key);
  return it == v.end() || it->is_null() ? nullptr : &*it;
}

Look clamped(Look l) {
  l.padding = std::clamp(l.padding, 0.0, kMaxLookPadding);
  l.radius = std::clamp(l.radius, 0.0, kMaxLookRadius);
  if (l.shadow) l.shadow = std::clamp(*l.shadow, 0.0, 1.0);
  return l;
}

}  // namespace

Result<Look> read_look(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::detail::value_invalid_type(v, "struct Look"));
  Look l;
  if (const auto* p = member_of(v, "padding")) l.padding = MORVIX_TRY(json::Kind<double>::read(*p));
  if (const auto* r = member_of(v, "radius")) l.radius = MORVIX_TRY(json::Kind<double>::read(*r));
  if (const auto* s = member_of(v, "shadow")) l.shadow = MORVIX_TRY(json::Kind<double>::read(*s));
  return clamped(l);
}

Look read_look_lenient(const json::Value& v) {
  Look l;
  if (!v.is_object()) return l;
  const auto number = [&](const char* key) -> std::optional<double> {
    const auto* m = member_of(v, key);
    if (m == nullptr) return std::nullopt;
    auto d = json::Kind<double>::read(*m);
    return d ? std::optional<double>(*d) : std::nullopt;
  };
  l.padding = number("padding").value_or(l.padding);
  l.radius = number("radius").value_or(l.radius);
  // Without a fallback, a missing or malformed shadow stays unset, and write_look then leaves the
  // key out.
  l.shadow = number("shadow");
  return clamped(l);
}

void write_look(json::JsonWriter& w, const Look& look) {
  w.begin_object();
  w.member("padding", look.padding);
  w.member("radius", look.radius);
  if (look.shadow) w.member("shadow", *look.shadow);
  w.end_object();
}

}  // namespace morvix::timeline
