// The monitors of a Wayland desktop: its wl_output globals, named and placed by xdg-output where
// the compositor offers it (the layout's logical position; wl_output's own position is the
// physical layout, which compositors leave at 0,0).
#include "platform/linux/wayland/outputs.h"

#include <wayland-client.h>

#include <cstring>
#include <string>
#include <vector>

#include "morvix/platform/display.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace morvix::platform::wayland {

namespace {

// Collects what the listeners report about one monitor. They receive its address as their data
// pointer, so it must not move once they are attached.
struct Output {
  uint32_t global = 0;
  wl_output* proxy = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string wl_name;
  std::string xdg_name;
  int32_t x = 0, y = 0;  // wl_output geometry
  int32_t logical_x = 0, logical_y = 0;
  // Tells a reported logical position of 0,0 from none at all, which decides the fallback in
  // monitors().
  bool logical = false;
  int32_t mode_width = 0, mode_height = 0;
};

// Filled by on_global during the first round trip; the manager stays null when the compositor does
// not offer xdg-output.
struct Registry {
  std::vector<Output> outputs;
  zxdg_output_manager_v1* manager = nullptr;
};

void on_geometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
                 const char*, int32_t) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
}
void on_mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  // An output may announce several modes, and only the one in use gives the monitor's size.
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  auto* o = static_cast<Output*>(data);
  o->mode_width = width;
  o->mode_height = height;
}
// Events without interest still need a handler, because libwayland aborts when an event arrives
// for an empty listener slot.
void on_done(void*, wl_output*) {}
void on_scale(void*, wl_output*, int32_t) {}
// The string is lent for the length of the event, so it is copied into the output.
void on_name(void* data, wl_output*, const char* name) { static_cast<Output*>(data)->wl_name = name; }
void on_description(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {on_geometry, on_mode, on_done, on_scale, on_name, on_description};

void on_logical_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* o = static_cast<Output*>(data);
  o->logical_x = x;
  o->logical_y = y;
  o->logical = true;
}
void on_logical_size(void*, zxdg_output_v1*, int32_t, int32_t) {}
void on_xdg_done(void*, zxdg_output_v1*) {}
void on_xdg_name(void* data, zxdg_output_v1*, const char* name) {
  static_cast<Output*>(data)->xdg_name = name;
}
void on_xdg_description(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgListener = {on_logical_position, on_logical_size, on_xdg_done, on_xdg_name,
                                              on_xdg_description};

// Here `name` is the registry's number for the global and `interface` its type; globals of other
// types are passed over.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* r = static_cast<Registry*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    Output o;
    o.global = name;
    // The version must exceed neither what the compositor offers nor what the listener table
    // handles. Version 4 brought the name event, so an output offered at version 2 is bound at 2
    // and leaves wl_name empty.
    o.proxy = static_cast<wl_output*>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
    r->outputs.push_back(std::move(o));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    r->manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
  }
}
// Removals can be ignored because the connection lasts for a single listing.
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

class WaylandDisplayProvider final : public DisplayProvider {
 public:
  // Opens a connection, gathers the outputs in round trips and closes it again. A round trip
  // returns once the compositor has handled all earlier requests and the events it sent before its
  // answer have been dispatched.
  Result<std::vector<Monitor>> monitors() override {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) return fail(std::string(kNoCompositor));
    Registry r;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &r);
    // The globals, then each output's first description (the listeners need stable addresses:
    // the list is complete after the first round trip and not touched again).
    bool ok = wl_display_roundtrip(display) >= 0;
    for (Output& o : r.outputs) {
      wl_output_add_listener(o.proxy, &kOutputListener, &o);
      if (r.manager != nullptr) {
        o.xdg = zxdg_output_manager_v1_get_xdg_output(r.manager, o.proxy);
        zxdg_output_v1_add_listener(o.xdg, &kXdgListener, &o);
      }
    }
    // A failed trip skips those after it, but the error is returned only at the end, so the
    // proxies and the connection are still released.
    ok = ok && wl_display_roundtrip(display) >= 0 && wl_display_roundtrip(display) >= 0;
    std::vector<Monitor> out;
    for (Output& o : r.outputs) {
      Monitor m;
      m.handle = o.global;
      // The xdg-output name comes first and wl_output's own is the fallback. With neither, the
      // monitor keeps its default name.
      const std::string& name = !o.xdg_name.empty() ? o.xdg_name : o.wl_name;
      if (!name.empty()) m.name = name;
      m.x = o.logical ? o.logical_x : o.x;
      m.y = o.logical ? o.logical_y : o.y;
      // Without a current mode the size keeps the defaults of Monitor.
      if (o.mode_width > 0 && o.mode_height > 0) {
        m.width = uint32_t(o.mode_width);
        m.height = uint32_t(o.mode_height);
      }
      out.push_back(std::move(m));
      // Each xdg object goes before the output it describes, and all proxies go before the
      // disconnect below.
      if (o.xdg != nullptr) zxdg_output_v1_destroy(o.xdg);
      wl_output_destroy(o.proxy);
    }
    if (r.manager != nullptr) zxdg_output_manager_v1_destroy(r.manager);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (!ok) return fail(std::string(kNoCompositor));
    return out;
  }

  // Lists the monitors afresh for each lookup, which costs a new connection every time. A failed
  // listing gives no monitor rather than an error.
  std::optional<uint64_t> monitor_at(int32_t x, int32_t y) override {
    auto all = monitors();
    if (!all) return std::nullopt;
    return monitor_containing(*all, x, y);
  }
};

}  // namespace

std::unique_ptr<DisplayProvider> make_output_provider() { return std::make_unique<WaylandDisplayProvider>(); }

}  // namespace morvix::platform::wayland
