// Windows kept out of this process's own screen grabs. Excluding a window excludes every
// top-level window of the program that made it (its frames, tooltips and pop-ups too); the
// monitor and region captures and the monitor stills then show what lies beneath them instead.
#pragma once

#include "morvix/error.h"
#include "morvix/platform/windows.h"

namespace morvix::platform {

// From now on, for the rest of the process. Fails when the server lacks what it takes
// (Composite, RENDER, X-Resource) or the window is unknown to it.
Status exclude_from_capture(WindowId window);

// True once some window has been excluded.
bool capture_exclusion_on();

}  // namespace morvix::platform
