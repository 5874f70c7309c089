// Monitors from RandR 1.5: XRRGetMonitors in server order, named by the EDID of each monitor's
// first output, else by the monitor's own name.

#include "morvix/common/text.h"
#include "morvix/platform/display.h"
#include "platform/linux/x11.h"

// Xlib defines Status as a macro: its headers come after ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace morvix::platform {

// Takes the first descriptor tagged 0xFC, the monitor name. Returns nothing when the data is
// shorter than the 128-byte base block or no descriptor has that tag; header and checksum are not
// looked at.
std::optional<std::string> edid_monitor_name(const uint8_t* edid, size_t size) {
  if (size < 128) return std::nullopt;
  // Four 18-byte descriptors from byte 54; a display descriptor starts 00 00 00 with its tag.
  for (size_t off = 54; off + 18 <= 126; off += 18) {
    const uint8_t* d = edid + off;
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xFC) continue;
    std::string text;
    // The text is at most 13 bytes, 5 to 17, and ends early at a line feed.
    for (size_t i = 5; i < 18 && d[i] != 0x0A; ++i) text.push_back(static_cast<char>(d[i]));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return utf8_lossy(text);
  }
  return std::nullopt;
}

// Rectangles are half-open: a monitor at x 1920 that is 1920 wide holds 1920 to 3839 but not 3840,
// so neighbours share no point. Where monitors overlap, the first in the list wins.
std::optional<uint64_t> monitor_containing(std::span<const Monitor> monitors, int32_t x, int32_t y) {
  for (const Monitor& m : monitors) {
    if (!m.width || !m.height) continue;
    if (x >= m.x && y >= m.y && int64_t(x) < int64_t(m.x) + *m.width && int64_t(y) < int64_t(m.y) + *m.height)
      return m.handle;
  }
  return std::nullopt;
}

namespace {

class X11DisplayProvider final : public DisplayProvider {
 public:
  // A failed connection is stored as it is; monitors() then returns its error on each call.
  explicit X11DisplayProvider(Result<x11::Connection> conn) : conn_(std::move(conn)) {}

  Result<std::vector<Monitor>> monitors() override {
    if (!conn_) return std::unexpected(conn_.error());
    Display* d = conn_->get();
    x11::ErrorTrap trap(d);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor) ||
        (major == 1 && minor < 5))
      return fail("RandR 1.5 不可用");
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
    if (info == nullptr) return fail("XRRGetMonitors 失败");
    std::vector<Monitor> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
      const XRRMonitorInfo& m = info[i];
      Monitor mon;
      // The name atom is the handle, and so also what monitor_at() returns.
      mon.handle = m.name;
      mon.x = m.x;
      mon.y = m.y;
      // Without a positive size both fields stay unset, and monitor_containing() passes the
      // monitor over.
      if (m.width > 0 && m.height > 0) {
        mon.width = static_cast<uint32_t>(m.width);
        mon.height = static_cast<uint32_t>(m.height);
      }
      mon.name = friendly_name(d, m);
      out.push_back(std::move(mon));
    }
    XRRFreeMonitors(info);
    trap.sync_and_check();
    return out;
  }

  // Queries the server anew on each call, so a changed layout is seen; an error there reads as no
  // monitor.
  std::optional<uint64_t> monitor_at(int32_t x, int32_t y) override {
    auto list = monitors();
    if (!list) return std::nullopt;
    return monitor_containing(*list, x, y);
  }

 private:
  static std::optional<std::string> friendly_name(Display* d, const XRRMonitorInfo& m) {
    if (m.noutput > 0) {
      if (auto edid = output_edid(d, m.outputs[0])) {
        if (auto name = edid_monitor_name(edid->data(), edid->size())) return name;
      }
    }
    char* atom_name = XGetAtomName(d, m.name);
    if (atom_name == nullptr) return std::nullopt;
    std::string name = utf8_lossy(atom_name);
    XFree(atom_name);
    return name;
  }

  static std::optional<std::vector<uint8_t>> output_edid(Display* d, RROutput output) {
    // True means the atom is not created: if nobody has interned EDID yet, no output can carry the
    // property.
    Atom edid_atom = XInternAtom(d, "EDID", True);
    if (edid_atom == None) return std::nullopt;
    unsigned char* data = nullptr;
    int format = 0;
    unsigned long count = 0, after = 0;
    Atom type = None;
    // The length counts 32-bit units, so 256 asks for up to 1024 bytes, the base block and seven
    // extension blocks.
    if (XRRGetOutputProperty(d, output, edid_atom, 0, 256, False, False, AnyPropertyType, &type, &format,
                             &count, &after, &data) != Success)
      return std::nullopt;
    std::optional<std::vector<uint8_t>> out;
    if (data != nullptr && format == 8 && count >= 128) out.emplace(data, data + count);
    if (data != nullptr) XFree(data);
    return out;
  }

  Result<x11::Connection> conn_;
};

}  // namespace

std::unique_ptr<DisplayProvider> make_x11_display_provider() {
  return std::make_unique<X11DisplayProvider>(x11::Connection::open());
}

}  // namespace morvix::platform
