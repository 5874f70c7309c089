/*
 * Grabs one key combination on the X root window and reports its press and release through a
 * callback. grab_x11_hotkey() resolves the key, takes the grabs and makes a wake pipe, then hands
 * all of it to X11HotkeyGrab, whose thread waits on the X socket and the pipe together. The
 * display is used by one thread at a time: the creating one until the watcher starts, the watcher
 * until it is joined, then the destroying one. The callback runs on the watcher thread.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "morvix/platform/hotkey.h"
#include "platform/linux/x11.h"
// Xlib last: its `Status` macro would shadow ours.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace morvix::platform {

namespace {

class X11HotkeyGrab final : public HotkeyGrab {
 public:
  X11HotkeyGrab(x11::Connection conn, KeyCode code, unsigned mods, unsigned numlock,
                std::function<void(HotkeyEdge)> on_key, int wake_read, int wake_write)
      : conn_(std::move(conn)),
        code_(code),
        mods_(mods),
        numlock_(numlock),
        on_key_(std::move(on_key)),
        wake_read_(wake_read),
        wake_write_(wake_write) {
    // Started in the body, once the members watch() reads are initialised.
    thread_ = std::thread([this] { watch(); });
  }
  // The order matters: the byte ends the poll, the join waits until the watcher has left Xlib, and
  // only then are the grabs released on the same connection. It must not run from within on_key_,
  // where the thread would join itself.
  ~X11HotkeyGrab() override {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write_, &byte, 1);
    thread_.join();
    Display* d = conn_.get();
    const ::Window root = DefaultRootWindow(d);
    for (unsigned extra : variants()) XUngrabKey(d, code_, mods_ | extra, root);
    XSync(d, False);
    ::close(wake_read_);
    ::close(wake_write_);
  }

  // Must list the same masks as grab_x11_hotkey(), or the destructor would miss some grabs.
  std::array<unsigned, 4> variants() const {
    return {0u, unsigned(LockMask), numlock_, unsigned(LockMask) | numlock_};
  }

 private:
  void watch() {
    Display* d = conn_.get();
    const ::Window root = DefaultRootWindow(d);
    bool down = false;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_read_, POLLIN, 0}};
    for (;;) {
      // Drained before each poll: events Xlib has already read into its queue no longer make the
      // socket readable.
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        // The Ctrl and Shift releases the grab brings along are not the hot key's.
        if ((ev.type != KeyPress && ev.type != KeyRelease) || ev.xkey.keycode != code_ ||
            ev.xkey.window != root)
          continue;
        if (ev.type == KeyPress) {
          // A held key repeats its press: only the first one counts.
          if (down) continue;
          down = true;
          on_key_(HotkeyEdge::Pressed);
        } else {
          down = false;
          on_key_(HotkeyEdge::Released);
        }
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
  }

  x11::Connection conn_;
  KeyCode code_;
  unsigned mods_, numlock_;
  std::function<void(HotkeyEdge)> on_key_;
  int wake_read_, wake_write_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<HotkeyGrab>> grab_x11_hotkey(const HotkeySpec& spec,
                                                    std::function<void(HotkeyEdge)> on_key) {
  x11::install_error_handlers();
  auto conn = MORVIX_TRY(x11::Connection::open());
  Display* d = conn.get();
  KeySym sym = XStringToKeysym(spec.key.c_str());
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  if (code == 0) return fail("the keyboard has no key " + spec.key);
  const unsigned mods = (spec.ctrl ? ControlMask : 0) | (spec.shift ? ShiftMask : 0) |
                        (spec.alt ? Mod1Mask : 0) | (spec.super ? Mod4Mask : 0);
  // The grab must hold whatever Caps Lock and Num Lock say.
  unsigned numlock = 0;
  // Num Lock has no fixed modifier, so its bit is looked up in the map's eight rows of
  // max_keypermod keys: found in row 4, it gives 1 << 4 = 16. It stays 0 when absent.
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    KeyCode nl = XKeysymToKeycode(d, XK_Num_Lock);
    for (int m = 0; m < 8 && nl; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[m * map->max_keypermod + k] == nl) numlock = 1u << m;
      }
    }
    XFreeModifiermap(map);
  }
  const ::Window root = DefaultRootWindow(d);
  // X matches modifiers exactly, so each lock state needs its own grab: Ctrl+Shift is 5, and with
  // Num Lock at 16 the masks are 5, 7, 21 and 23.
  const unsigned variants[] = {0u, unsigned(LockMask), numlock, unsigned(LockMask) | numlock};
  int error = 0;
  {
    x11::ErrorTrap trap(d);
    for (unsigned extra : variants)
      XGrabKey(d, code, mods | extra, root, False, GrabModeAsync, GrabModeAsync);
    error = trap.sync_and_check();
  }
  // One variant can be refused while others were granted, so all four are released before failing.
  if (error != 0) {
    x11::ErrorTrap trap(d);
    for (unsigned extra : variants) XUngrabKey(d, code, mods | extra, root);
    (void)trap.sync_and_check();
    if (error == BadAccess) return fail("another program holds the hot key " + spec.text);
    return fail("the X server refused the hot key (error " + std::to_string(error) + ")");
  }
  // Held keys then repeat as presses alone, without a release between them.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  XFlush(d);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  return std::unique_ptr<HotkeyGrab>(
      new X11HotkeyGrab(std::move(conn), code, mods, numlock, std::move(on_key), wake[0], wake[1]));
}

}  // namespace morvix::platform
