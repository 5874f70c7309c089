// The global hot key's text ("ctrl+shift+r") read into modifiers and a key. The grab itself is the
// platform layer's (morvix/platform/hotkey.h, on X11 in src/platform/linux/x11_hotkey.cpp).
#pragma once

#include <string>
#include <string_view>

#include "morvix/error.h"

namespace morvix::shell {

struct HotKey {
  bool ctrl = false, shift = false, alt = false, super = false;
  std::string key;  // an X key name: "r", "F5", "space"
  bool operator==(const HotKey&) const = default;
};

// Modifier names (ctrl/control, shift, alt, super/meta) and one key, joined by '+', any case.
Result<HotKey> parse_hotkey(std::string_view text);

}  // namespace morvix::shell
