/*
 * Splits a hot key's text at each '+' and reads the parts from left to right into four modifier
 * flags and one key name. parse_hotkey tries each part as a modifier first and passes it to
 * key_name otherwise. The first part that fits neither, or comes after the key, ends the reading
 * with an error that quotes the text at fault.
 */
#include "shell/hotkey.h"

#include <cctype>
#include <optional>
#include <utility>

namespace morvix::shell {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Key names as X spells them, for the keys a hot key text may end with.
std::optional<std::string> key_name(std::string_view token) {
  std::string t = lower(token);
  if (t.size() == 1 && std::isalnum(static_cast<unsigned char>(t[0]))) return t;
  // A lone "f" has already returned as a letter. "f12" builds 1, then 12, and gives "F12"; "f05"
  // gives "F5", while "f0" and "f25" are refused.
  if (t.size() >= 2 && t.size() <= 3 && t[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
      n = n * 10 + (t[i] - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"space", "space"},   {"enter", "Return"},  {"return", "Return"}, {"tab", "Tab"},
      {"escape", "Escape"}, {"esc", "Escape"},    {"home", "Home"},     {"end", "End"},
      {"insert", "Insert"}, {"delete", "Delete"}, {"pageup", "Prior"},  {"pagedown", "Next"},
  };
  for (auto [name, x] : kNamed) {
    if (t == name) return std::string(x);
  }
  return std::nullopt;
}
}  // namespace

Result<HotKey> parse_hotkey(std::string_view text) {
  HotKey hk;
  std::size_t start = 0;
  bool have_key = false;
  // The bound includes text.size() so that a trailing '+' gets one more round: "ctrl+" leaves
  // start at 5, and the empty part is refused. An empty text fails the same way.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    std::string_view token =
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (token.empty()) return fail("empty part in hot key \"" + std::string(text) + "\"");
    if (have_key) return fail("more than one key in hot key \"" + std::string(text) + "\"");
    std::string t = lower(token);
    // Both spellings of a modifier point at the same flag, so "ctrl+control+r" is refused as a
    // repeat.
    bool* mod = t == "ctrl" || t == "control" ? &hk.ctrl
                : t == "shift"                ? &hk.shift
                : t == "alt"                  ? &hk.alt
                : t == "super" || t == "meta" ? &hk.super
                                              : nullptr;
    if (mod) {
      if (*mod) return fail("repeated modifier in hot key \"" + std::string(text) + "\"");
      *mod = true;
    } else if (auto name = key_name(token)) {
      hk.key = *name;
      have_key = true;
    } else {
      return fail("unknown key \"" + std::string(token) + "\"");
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return fail("no key in hot key \"" + std::string(text) + "\"");
  return hk;
}

}  // namespace morvix::shell
