// The monitors of a Wayland desktop (wl_output with xdg-output).
#pragma once

#include <memory>

#include "morvix/platform/display.h"
#include "morvix/platform/screen_capture.h"

namespace morvix::platform::wayland {

using capture_messages::kNoCompositor;

// Each call asks the compositor afresh on a connection of its own (WAYLAND_DISPLAY). Names are
// the outputs' own (the connector, "Meta-0"), positions the layout's, sizes the current mode's.
std::unique_ptr<DisplayProvider> make_output_provider();

}  // namespace morvix::platform::wayland
