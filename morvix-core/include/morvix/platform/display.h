// The monitors of the desktop, as the recording targets, the lists and the stills need them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvix/error.h"

namespace morvix::platform {

// One monitor as the system enumerates it. Each detail that cannot be read is absent, so the
// callers can skip just that monitor while its place still counts.
struct Monitor {
  uint64_t handle = 0;              // opaque, valid while the monitor exists (X11: its name atom)
  std::optional<std::string> name;  // the friendly name; absent when it cannot be read
  int32_t x = 0;                    // origin on the desktop, physical pixels
  int32_t y = 0;
  std::optional<uint32_t> width;  // the current mode's size; absent when it cannot be read
  std::optional<uint32_t> height;
  bool operator==(const Monitor&) const = default;
};

class DisplayProvider {
 public:
  virtual ~DisplayProvider() = default;
  // Every monitor in the system's order; an error when the enumeration itself fails.
  virtual Result<std::vector<Monitor>> monitors() = 0;
  // The handle of the monitor that contains the desktop point, if any.
  virtual std::optional<uint64_t> monitor_at(int32_t x, int32_t y) = 0;
};

// The handle of the monitor of `monitors` that contains the desktop point; a monitor whose size
// cannot be read contains none.
std::optional<uint64_t> monitor_containing(std::span<const Monitor> monitors, int32_t x, int32_t y);

// The monitor name of an EDID block (its display-product-name descriptor), if it has one.
std::optional<std::string> edid_monitor_name(const uint8_t* edid, size_t size);

// The X server's monitors (RandR 1.5) through a connection of its own; use it on one thread.
std::unique_ptr<DisplayProvider> make_x11_display_provider();

}  // namespace morvix::platform
