// The pointer through XQueryPointer on the reader's own connection.

#include "morvix/platform/windows.h"
#include "platform/linux/x11.h"

// Xlib defines Status as a macro: its headers come after ours.
#include <X11/Xlib.h>

namespace morvix::platform {

namespace {

class X11PointerReader final : public PointerReader {
 public:
  explicit X11PointerReader(x11::Connection conn) : conn_(std::move(conn)) {}

  PointerState read() override {
    Display* d = conn_.get();
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    PointerState s;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
      // The pointer is on another screen: no position for ours.
      return s;
    }
    s.ok = true;
    s.x = root_x;
    s.y = root_y;
    s.buttons = static_cast<uint8_t>(((mask & Button1Mask) ? 1 : 0) | ((mask & Button3Mask) ? 2 : 0) |
                                     ((mask & Button2Mask) ? 4 : 0));
    return s;
  }

 private:
  x11::Connection conn_;
};

}  // namespace

Result<std::unique_ptr<PointerReader>> make_x11_pointer_reader() {
  x11::Connection conn = MORVIX_TRY(x11::Connection::open());
  return std::unique_ptr<PointerReader>(std::make_unique<X11PointerReader>(std::move(conn)));
}

}  // namespace morvix::platform
