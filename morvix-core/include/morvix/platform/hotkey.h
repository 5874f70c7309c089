// A global hot key: a passive grab of one key with its modifiers, whatever Caps Lock and Num Lock
// say, reported as presses and releases (a held key's repeats are not reported again).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "morvix/error.h"

namespace morvix::platform {

struct HotkeySpec {
  bool ctrl = false, shift = false, alt = false, super = false;
  std::string key;   // an X key name: "r", "F5", "space"
  std::string text;  // as the user wrote it, for the messages
};

enum class HotkeyEdge { Pressed, Released };

// Holds the grab; it ends, and no callback runs any more, when this is destroyed.
class HotkeyGrab {
 public:
  virtual ~HotkeyGrab() = default;
};

// Grabs `spec` on an X connection of its own, watched by a thread of its own, on which `on_key`
// runs. Fails when the keyboard has no such key or another program holds the combination.
Result<std::unique_ptr<HotkeyGrab>> grab_x11_hotkey(const HotkeySpec& spec,
                                                    std::function<void(HotkeyEdge)> on_key);

}  // namespace morvix::platform
