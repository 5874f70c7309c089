// Client windows of the X server: EWMH lists under a window manager, WM_STATE children of the
// root without one. Every request runs under an ErrorTrap, since a window may close at any time.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "morvix/common.h"
#include "morvix/platform/windows.h"

// Xlib defines Status as a macro: its headers come after ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

namespace morvix::platform {

// ---- the fake ----

const FakeWindowProvider::Window* FakeWindowProvider::find(WindowId w) const {
  for (const Window& win : windows)
    if (win.id == w) return &win;
  return nullptr;
}

Result<std::vector<WindowId>> FakeWindowProvider::enumerate() {
  if (fail_enumeration) return fail("enumeration failed");
  std::vector<WindowId> out;
  for (const Window& w : windows)
    if (w.visible && !w.tool) out.push_back(w.id);
  return out;
}
Result<std::string> FakeWindowProvider::title(WindowId w) {
  const Window* win = find(w);
  if (win == nullptr) return fail("no such window");
  return win->title;
}
bool FakeWindowProvider::is_visible(WindowId w) {
  const Window* win = find(w);
  return win != nullptr && win->visible;
}
bool FakeWindowProvider::is_tool_window(WindowId w) {
  const Window* win = find(w);
  return win != nullptr && win->tool;
}
std::optional<uint32_t> FakeWindowProvider::process_id(WindowId w) {
  const Window* win = find(w);
  return win != nullptr ? win->pid : std::nullopt;
}
Result<Rect> FakeWindowProvider::rect(WindowId w) {
  const Window* win = find(w);
  if (win == nullptr) return fail("no such window");
  return win->rect;
}
Result<bool> FakeWindowProvider::is_minimized(WindowId w) {
  const Window* win = find(w);
  if (win == nullptr) return fail("no such window");
  return win->minimized;
}
std::string FakeWindowProvider::process_exe_name(uint32_t pid) {
  auto it = exe_names.find(pid);
  return it != exe_names.end() ? it->second : std::string();
}
uint32_t FakeWindowProvider::own_process_id() { return own_pid; }

// ---- /proc ----

std::string proc_exe_name(uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4096> buf{};
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  std::string path = utf8_lossy(std::string_view(buf.data(), static_cast<size_t>(n)));
  // A program replaced while running reads "/usr/bin/x (deleted)".
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- X11 ----

namespace {

// A property's items: 32-bit items widened to unsigned long as Xlib hands them, or bytes.
struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned long> items;
  std::string bytes;
};

std::optional<Property> get_property(Display* d, Window w, Atom name, Atom type = AnyPropertyType) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1 << 20, False, type, &actual, &format, &count, &after, &data) !=
          Success ||
      actual == None) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = actual;
  p.format = format;
  if (format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    p.items.assign(items, items + count);
  } else if (format == 8) {
    p.bytes.assign(reinterpret_cast<char*>(data), count);
  } else if (format == 16) {
    auto* items = reinterpret_cast<unsigned short*>(data);
    p.items.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return p;
}

bool contains(const std::vector<unsigned long>& v, Atom a) {
  return std::find(v.begin(), v.end(), a) != v.end();
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) append_utf8(out, c);
  return out;
}

struct Atoms {
  explicit Atoms(Display* d) {
    const char* names[] = {"_NET_CLIENT_LIST_STACKING",
                           "_NET_CLIENT_LIST",
                           "WM_STATE",
                           "_NET_WM_NAME",
                           "UTF8_STRING",
                           "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_NORMAL",
                           "_NET_WM_WINDOW_TYPE_DIALOG",
                           "_NET_WM_STATE",
                           "_NET_WM_STATE_SKIP_TASKBAR",
                           "_NET_WM_STATE_HIDDEN",
                           "_NET_WM_PID",
                           "_NET_FRAME_EXTENTS"};
    Atom out[std::size(names)];
    XInternAtoms(d, const_cast<char**>(names), std::size(names), False, out);
    std::tie(client_list_stacking, client_list, wm_state, net_wm_name, utf8_string, window_type, type_normal,
             type_dialog, net_wm_state, skip_taskbar, hidden, net_wm_pid, frame_extents) =
        std::tuple(out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7], out[8], out[9], out[10],
                   out[11], out[12]);
  }
  Atom client_list_stacking, client_list, wm_state, net_wm_name, utf8_string, window_type, type_normal,
      type_dialog, net_wm_state, skip_taskbar, hidden, net_wm_pid, frame_extents;
};

constexpr long kWithdrawnState = 0, kIconicState = 3;

class X11WindowProvider final : public WindowProvider {
 public:
  explicit X11WindowProvider(Result<x11::Connection> conn) : conn_(std::move(conn)) {
    if (conn_) atoms_.emplace(conn_->get());
  }

  Result<std::vector<WindowId>> enumerate() override {
    if (!conn_) return std::unexpected(conn_.error());
    Display* d = conn_->get();
    x11::ErrorTrap trap(d);
    Window root = DefaultRootWindow(d);
    std::vector<WindowId> candidates;
    if (auto p = get_property(d, root, atoms_->client_list_stacking, XA_WINDOW); p && p->format == 32) {
      candidates.assign(p->items.rbegin(), p->items.rend());  // the list is bottom to top
    } else if (auto p2 = get_property(d, root, atoms_->client_list, XA_WINDOW); p2 && p2->format == 32) {
      candidates.assign(p2->items.begin(), p2->items.end());
    } else {
      // No window manager: the root's children that a session marked with WM_STATE.
      Window root_ret = 0, parent = 0;
      Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d, root, &root_ret, &parent, &children, &n)) return fail("XQueryTree 失败");
      for (unsigned int i = n; i-- > 0;) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
            get_property(d, children[i], atoms_->wm_state))
          candidates.push_back(children[i]);
      }
      if (children != nullptr) XFree(children);
    }
    std::vector<WindowId> out;
    for (WindowId w : candidates) {
      XWindowAttributes attrs;
      if (!is_visible(w) || !XGetWindowAttributes(d, w, &attrs) || is_tool_window(w)) continue;
      out.push_back(w);
    }
    return out;
  }

  Result<std::string> title(WindowId w) override {
    if (!conn_) return std::unexpected(conn_.error());
    Display* d = conn_->get();
    x11::ErrorTrap trap(d);
    if (auto p = get_property(d, w, atoms_->net_wm_name, atoms_->utf8_string); p && p->format == 8) {
      if (!is_valid_utf8(p->bytes)) return fail("标题不是有效的 UTF-8");
      return p->bytes;
    }
    XTextProperty text{};
    if (!XGetWMName(d, w, &text) || text.value == nullptr) {
      if (text.value != nullptr) XFree(text.value);
      return trap.sync_and_check() != 0 ? Result<std::string>(fail("读取标题失败")) : std::string();
    }
    std::string raw(reinterpret_cast<char*>(text.value), text.nitems);
    Result<std::string> out = std::string();
    if (text.encoding == XA_STRING) {
      out = latin1_to_utf8(raw);
    } else if (text.encoding == atoms_->utf8_string) {
      if (is_valid_utf8(raw))
        out = raw;
      else
        out = fail("标题不是有效的 UTF-8");
    } else {
      char** list = nullptr;
      int count = 0;
      if (Xutf8TextPropertyToTextList(d, &text, &list, &count) >= Success && list != nullptr) {
        std::string joined;
        for (int i = 0; i < count; ++i) joined += list[i];
        XFreeStringList(list);
        out = utf8_lossy(joined);
      } else {
        out = fail("标题无法解码");
      }
    }
    XFree(text.value);
    return out;
  }

  bool is_visible(WindowId w) override {
    if (!conn_) return false;
    Display* d = conn_->get();
    x11::ErrorTrap trap(d);
    // A minimised client is unmapped by its window manager but still shown to the user.
    if (auto st = get_property(d, w, atoms_->wm_state); st && st->format == 32 && !st->items.empty())
      return static_cast<long>(st->items[0]) != kWithdrawnState;
    XWindowAttributes attrs;
    return XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable;
  }

  bool is_tool_window(WindowId w) override {
    if (!conn_) return false;
    Display* d = conn_->get();
    x11::ErrorTrap trap(d);
    if (auto types = get_property(d, w, atoms_->window_type, XA_ATOM); types && !types->items.empty()) {
      // The first type the client names is the one it prefers.
      Atom first = types->items[0];
      if (first != atoms_->type_normal && first != atoms_->type_dialog) return true;
    }
    auto state = get_property(d, w, atoms_->net_wm_state, XA_ATOM);
    return state && contains(state->items, atoms_->skip_taskbar);
  }

  std::optional<uint32_t> process_id(WindowId w) override {
    if (!conn_) return std::nullopt;
    Display* d = conn_->get();
    x11::ErrorTrap trap(d);
    if (auto p = get_property(d, w, atoms_->net_wm_pid, XA_CARDINAL);
        p && !p->items.empty() && p->items[0] > 0)
      return static_cast<uint32_t>(p->items[0]);
    // Clients that do not name their process: ask the server which client owns the window.
    int ev = 0, err = 0;
    if (!XResQueryExtension(d, &ev, &err)) return std::nullopt;
    XResClientIdSpec spec{static_cast<XID>(w), XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* values = nullptr;
    std::optional<uint32_t> out;
    if (XResQueryClientIds(d, 1, &spec, &n, &values) == Success) {
      for (long i = 0; i < n; ++i) {
        pid_t pid = XResGetClientPid(&values[i]);
        if (pid > 0) {
          out = static_cast<uint32_t>(pid);
          break;
        }
      }
      XResClientIdsDestroy(n, values);
    }
    return out;
  }

  Result<Rect> rect(WindowId w) override {
    if (!conn_) return std::unexpected(conn_.error());
    return x11_window_rect(conn_->get(), w);
  }

  Result<bool> is_minimized(WindowId w) override {
    if (!conn_) return std::unexpected(conn_.error());
    Display* d = conn_->get();
    x11::ErrorTrap trap(d);
    if (auto st = get_property(d, w, atoms_->wm_state);
        st && st->format == 32 && !st->items.empty() && static_cast<long>(st->items[0]) == kIconicState)
      return true;
    auto state = get_property(d, w, atoms_->net_wm_state, XA_ATOM);
    if (trap.sync_and_check() != 0) return fail("读取窗口状态失败");
    return state && contains(state->items, atoms_->hidden);
  }

  std::string process_exe_name(uint32_t pid) override { return proc_exe_name(pid); }
  uint32_t own_process_id() override { return static_cast<uint32_t>(getpid()); }

 private:
  Result<x11::Connection> conn_;
  std::optional<Atoms> atoms_;
};

}  // namespace

WindowId x11_frame_window(Display* d, WindowId w) {
  x11::ErrorTrap trap(d);
  Window current = w;
  for (int depth = 0; depth < 64; ++depth) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, current, &root, &parent, &children, &n)) return w;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) return current;
    current = parent;
  }
  return w;
}

Result<Rect> x11_window_rect(Display* d, WindowId w) {
  WindowId frame = x11_frame_window(d, w);
  x11::ErrorTrap trap(d);
  Window root = 0;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, frame, &root, &x, &y, &width, &height, &border, &depth) || trap.sync_and_check() != 0)
    return fail("XGetGeometry 失败：" + trap.text());
  Rect r{x, y, static_cast<int32_t>(width + 2 * border), static_cast<int32_t>(height + 2 * border)};
  if (frame == w) {
    // Not reparented: the window manager may still draw a frame around it and say so.
    Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    if (auto p = get_property(d, w, extents, XA_CARDINAL); p && p->items.size() == 4) {
      long left = static_cast<long>(p->items[0]), right = static_cast<long>(p->items[1]);
      long top = static_cast<long>(p->items[2]), bottom = static_cast<long>(p->items[3]);
      r.x -= static_cast<int32_t>(left);
      r.y -= static_cast<int32_t>(top);
      r.width += static_cast<int32_t>(left + right);
      r.height += static_cast<int32_t>(top + bottom);
    }
  }
  return r;
}

std::unique_ptr<WindowProvider> make_x11_window_provider() {
  return std::make_unique<X11WindowProvider>(x11::Connection::open());
}

}  // namespace morvix::platform
