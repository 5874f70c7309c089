// The rows of the back-end table, one per back end folder or file.
#pragma once

#include "morvix/platform/backend.h"

namespace morvix::platform {

extern const Backend kX11Backend;
extern const Backend kWaylandBackend;

}  // namespace morvix::platform
