// The pointer through XQueryPointer on the reader's own connection.

#include "morvix/platform/windows.h"
#include "platform/linux/x11.h"

// Xlib defines Status as a macro: its headers come after ours.
#include <X11/Xlib.h>

namespace morvix::platform {

namespace {

class X11PointerReader final : public PointerReader {
 public:
  X11PointerReader(x11::Connection conn, std::optional<WindowId> follow)
      : conn_(std::move(conn)), follow_(follow) {}

  PointerState read() override {
    Display* d = conn_.get();
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    PointerState s;
    if (follow_) {
      // Relative to the followed window the same request tells where that window is now.
      bool found = false;
      {
        x11::ErrorTrap trap(d);
        found = XQueryPointer(d, static_cast<Window>(*follow_), &root, &child, &root_x, &root_y, &win_x,
                              &win_y, &mask) != 0;
        if (trap.sync_and_check() != 0) found = false;
      }
      if (found) {
        origin_ = std::pair<int32_t, int32_t>{root_x - win_x, root_y - win_y};
      } else {
        follow_.reset();  // gone (or on another screen): the desktop from here on
      }
      s.origin = origin_;
      if (found) return with_position(s, root_x, root_y, mask);
    }
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
      // The pointer is on another screen: no position for ours.
      return s;
    }
    return with_position(s, root_x, root_y, mask);
  }

 private:
  static PointerState with_position(PointerState s, int root_x, int root_y, unsigned int mask) {
    s.ok = true;
    s.x = root_x;
    s.y = root_y;
    s.buttons = static_cast<uint8_t>(((mask & Button1Mask) ? 1 : 0) | ((mask & Button3Mask) ? 2 : 0) |
                                     ((mask & Button2Mask) ? 4 : 0));
    return s;
  }

  x11::Connection conn_;
  std::optional<WindowId> follow_;
  std::optional<std::pair<int32_t, int32_t>> origin_;
};

}  // namespace

Result<std::unique_ptr<PointerReader>> make_x11_pointer_reader(std::optional<WindowId> follow) {
  x11::Connection conn = MORVIX_TRY(x11::Connection::open());
  return std::unique_ptr<PointerReader>(std::make_unique<X11PointerReader>(std::move(conn), follow));
}

}  // namespace morvix::platform
