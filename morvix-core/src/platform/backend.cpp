/*
 * Selects one platform back end for the whole process from a fixed table, with backend() reading
 * the environment and choose_backend deciding from the values it is handed.
 */
#include "morvix/platform/backend.h"

#include "morvix/common/env.h"
#include "morvix/common/text.h"
#include "morvix/common/warn.h"
#include "platform/linux/backends.h"

namespace morvix::platform {

namespace {

// Adding a back end is its folder and one line here.
const Backend* const kBackends[] = {&kX11Backend, &kWaylandBackend};

}  // namespace

const Backend* find_backend(std::string_view name) {
  for (const Backend* b : kBackends)
    if (b->name == name) return b;
  return nullptr;
}

std::string_view choose_backend(const std::optional<std::string>& morvix_platform,
                                const std::optional<std::string>& wayland_display,
                                const std::optional<std::string>& session_type) {
  // A known forced name wins; an unknown one falls through to detection, which ends at X11 when
  // nothing points to Wayland.
  if (morvix_platform && find_backend(*morvix_platform)) return find_backend(*morvix_platform)->name;
  const bool wayland = (wayland_display && !wayland_display->empty()) || session_type == "wayland";
  return wayland ? kWaylandBackend.name : kX11Backend.name;
}

const Backend& backend() {
  // Initialised once, on the first call, so later changes to the environment have no effect and
  // the warning appears at most once.
  static const Backend& chosen = [] -> const Backend& {
    const auto forced = env_var("MORVIX_PLATFORM");
    if (forced && !forced->empty() && !find_backend(*forced))
      warn(fill_placeholders(backend_messages::kUnknownPlatform, {*forced}));
    return *find_backend(choose_backend(forced, env_var("WAYLAND_DISPLAY"), env_var("XDG_SESSION_TYPE")));
  }();
  return chosen;
}

}  // namespace morvix::platform
