// Window geometry on a connection the caller owns, shared by the window lists and the stills.
#pragma once

#include "morvix/error.h"
#include "morvix/platform/windows.h"

typedef struct _XDisplay Display;

namespace morvix::platform::x11 {

// The window that holds `w` and its decorations: its ancestor just below the root (itself when
// it has no frame).
WindowId frame_window(Display* display, WindowId w);
// The frame-inclusive rectangle of a client window: its frame window's geometry under a window
// manager, with _NET_FRAME_EXTENTS as the fallback.
Result<Rect> window_rect(Display* display, WindowId w);

}  // namespace morvix::platform::x11
