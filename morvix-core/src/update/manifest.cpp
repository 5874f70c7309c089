/*
 * Reads an update manifest into a Release and puts version numbers in order by the rules of
 * semantic versioning. parse_manifest accepts a manifest only if parse_semver can read its
 * version, and compare ranks the SemVer values that parse_semver produces. compare depends on that
 * parser: its shortcut for numeric identifiers holds only because leading zeros were refused
 * earlier.
 */
#include <charconv>

#include "morvix/common/text.h"
#include "morvix/json/reader.h"
#include "morvix/update.h"

namespace morvix::update {

namespace {

bool ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Accepts "0" but not "01", an empty string or a number too large for 64 bits.
std::optional<uint64_t> numeric(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept, so "1..2" gives three parts and "" gives one; the callers' checks then
// refuse them. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// numeric_rule is set for pre-release identifiers and not for build metadata: "1.0.0-01" is
// refused, "1.0.0+01" is accepted.
bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_rule) {
  for (auto id : ids) {
    if (id.empty()) return false;
    for (char c : id)
      if (!ident_char(c)) return false;
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// A missing member and one that is not a string both give nullopt.
std::optional<std::string> text_member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  // Build metadata is cut off first because it may contain a dash: in "1.0.0+a-b" nothing is a
  // pre-release. It is checked but not stored, so versions differing only there compare as equal.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(split_dots(text.substr(plus + 1)), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer v;
  // Only the first dash separates: "1.2.3-rc-1.2" gives the identifiers "rc-1" and "2".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto ids = split_dots(text.substr(dash + 1));
    if (!valid_identifiers(ids, true)) return std::nullopt;
    for (auto id : ids) v.pre.emplace_back(id);
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto a = numeric(core[0]), b = numeric(core[1]), c = numeric(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  // The first differing identifier decides. "rc.9" comes before "rc.10" because the digit string
  // "9" is shorter, where plain text order would put it after.
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Equal-length digit strings without leading zeros compare as numbers by their text.
      if (int c = cmp(x.size(), y.size())) return c;
      if (int c = cmp(x.compare(y), 0)) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = cmp(x.compare(y), 0)) {
      return c;
    }
  }
  // With all shared identifiers equal, the shorter list ranks lower: "rc" comes before "rc.1".
  return cmp(a.pre.size(), b.pre.size());
}

Result<Release> parse_manifest(std::string_view text, std::string_view target) {
  auto parsed = json::parse_value(text);
  if (!parsed || !parsed->is_object()) return fail(std::string(kMsgNoValidRelease));
  const json::Value& doc = *parsed;
  Release r;
  auto version = text_member(doc, "version");
  if (!version || !parse_semver(*version)) return fail(std::string(kMsgNoValidRelease));
  // Kept as written, with any leading "v", since verify_package compares it character by character
  // with the signed version.
  r.version = *version;
  r.notes = text_member(doc, "notes").value_or("");
  r.pub_date = text_member(doc, "pub_date").value_or("");

  auto platforms = doc.find("platforms");
  if (platforms != doc.end() && platforms->is_object()) {
    auto entry = platforms->find(std::string(target));
    if (entry != platforms->end() && entry->is_object()) {
      auto url = text_member(*entry, "url");
      auto sig = text_member(*entry, "signature");
      // An entry for this target has to be complete; a missing field fails the manifest instead of
      // falling back to the top-level url and signature.
      if (!url || !sig) return fail(std::string(kMsgNoValidRelease));
      r.url = *url;
      r.signature = *sig;
      return r;
    }
  }
  // Reached when platforms has no object for this target: a top-level pair then serves whatever
  // the target is.
  auto url = text_member(doc, "url");
  auto sig = text_member(doc, "signature");
  if (url && sig) {
    r.url = *url;
    r.signature = *sig;
    return r;
  }
  // A manifest that does list platforms gets the error naming the target; otherwise it just holds
  // no valid release.
  if (platforms != doc.end()) return fail(fill_placeholders(kMsgPlatformMissing, {target}));
  return fail(std::string(kMsgNoValidRelease));
}

}  // namespace morvix::update
