// Client windows of the X server: EWMH lists under a window manager, WM_STATE children of the
// root without one. The questions about many windows go out together and their replies are read
// after, so a list costs a few round trips, not several per window. A window may close at any
// time: each reply may be an error, which decides only that window's answer.
#include "platform/linux/x11_windows.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>

#include "morvix/common/text.h"
#include "morvix/platform/windows.h"
#include "platform/linux/x11.h"

// Xlib defines Status as a macro: its headers come after ours.
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <xcb/xcb.h>

namespace morvix::platform {

// ---- /proc ----

std::string proc_exe_name(uint32_t pid) {
  // The link in /proc/<pid>/exe gives the full path; the name is what follows its last slash. An
  // empty string is the answer for a process that has gone or whose link we may not read.
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4096> buf{};
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  // readlink does not terminate the text, so its return value is the only length. A result that
  // fills the buffer may have been cut, and half a path would give a wrong name, so it counts as a
  // failure.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  std::string path = utf8_lossy(std::string_view(buf.data(), static_cast<size_t>(n)));
  // A program replaced while running reads "/usr/bin/x (deleted)".
  constexpr std::string_view deleted = " (deleted)";
  // The suffix must go before the last slash is looked for: "/usr/bin/x (deleted)" becomes
  // "/usr/bin/x" and then "x".
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- X11 ----

namespace {

// XCB allocates its replies with malloc, so they must go back through free() and not delete.
struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// A reply and the error code that came instead of it (0 when none).
template <class T>
struct Answer {
  Reply<T> reply;
  uint8_t error = 0;
};

// `error` by reference: it is read after the reply call has filled it.
template <class T>
Answer<T> answer(T* reply, xcb_generic_error_t*& error) {
  // Takes ownership of both pointers: the reply lives on in the Answer, the error is freed here
  // once its code is copied. The caller's error pointer is left as it was and must not be followed
  // afterwards.
  Answer<T> out{Reply<T>(reply)};
  if (error != nullptr) {
    out.error = error->error_code;
    std::free(error);
  }
  return out;
}

// A property's items as XGetWindowProperty hands them: 32- and 16-bit items, or bytes. Asked
// for one type while it holds another, a property comes back with its type, format and no items.
struct Property {
  // The format decides which container is filled: 32 and 16 go to `items`, 8 to `bytes`. Readers
  // therefore check the format or test for emptiness before they index.
  Atom type = None;
  int format = 0;
  std::vector<unsigned long> items;
  std::string bytes;
};

// One property read: no value when the request failed (`error` set) or the window lacks it.
struct PropertyRead {
  std::optional<Property> value;
  uint8_t error = 0;
};

// Only queues the request; the cookie has to be handed to read_property() to collect the reply.
// The length counts 32-bit units, so up to 4 MiB of a property is returned. The first 0 keeps the
// property on the window.
xcb_get_property_cookie_t ask_property(xcb_connection_t* c, WindowId w, Atom name,
                                       Atom type = AnyPropertyType) {
  return xcb_get_property(c, 0, xcb_window_t(w), xcb_atom_t(name), xcb_atom_t(type), 0, 1u << 20);
}

// Waits for the reply to one ask_property(). A missing property arrives as a valid reply of type
// XCB_NONE, so it gives no value and error 0, which callers tell apart from a failed request.
PropertyRead read_property(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  auto a = answer(xcb_get_property_reply(c, cookie, &error), error);
  PropertyRead out{std::nullopt, a.error};
  if (!a.reply || a.reply->type == XCB_NONE) return out;
  Property p;
  p.type = a.reply->type;
  p.format = a.reply->format;
  const void* value = xcb_get_property_value(a.reply.get());
  const size_t bytes = size_t(std::max(0, xcb_get_property_value_length(a.reply.get())));
  // On the wire 32-bit items are packed in 4 bytes each, unlike Xlib's own arrays of long, so they
  // are widened one by one. The length is in bytes: 12 bytes make 3 items.
  if (p.format == 32) {
    const auto* items = static_cast<const uint32_t*>(value);
    p.items.assign(items, items + bytes / 4);
  } else if (p.format == 16) {
    const auto* items = static_cast<const uint16_t*>(value);
    p.items.assign(items, items + bytes / 2);
  } else if (p.format == 8) {
    p.bytes.assign(static_cast<const char*>(value), bytes);
  }
  out.value = std::move(p);
  return out;
}

bool contains(const std::vector<unsigned long>& v, Atom a) {
  return std::find(v.begin(), v.end(), a) != v.end();
}

// Latin-1 byte values equal the first 256 Unicode code points, so each byte is a code point by
// itself. The loop variable is unsigned so that 0xE9 is passed on as 233 and not as a negative
// number.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) append_utf8(out, c);
  return out;
}

std::string error_text(Display* d, uint8_t code) {
  char buf[128] = {0};
  XGetErrorText(d, code, buf, sizeof buf);
  return buf;
}

// The frame of each window: its ancestor just below the root, found one level per round trip.
std::vector<WindowId> frames(Display* d, std::span<const WindowId> ids) {
  // Climbs for all windows at once. For a client C in a frame F, the first round finds the parent
  // F, which is not the root, and moves up; the second finds that F's parent is the root and
  // records F. `out` starts as the ids themselves, which stays the answer for a window that
  // vanishes on the way or sits more than 64 levels deep.
  xcb_connection_t* c = XGetXCBConnection(d);
  std::vector<WindowId> out(ids.begin(), ids.end()), current(ids.begin(), ids.end());
  // Indices into `ids` of the windows still climbing; each round shrinks it to those that have not
  // reached the top.
  std::vector<size_t> open(ids.size());
  for (size_t i = 0; i < open.size(); ++i) open[i] = i;
  std::vector<xcb_query_tree_cookie_t> cookies;
  for (int depth = 0; depth < 64 && !open.empty(); ++depth) {
    cookies.clear();
    // Cookies are pushed in the order of `open`, so cookies[k] belongs to window open[k] below.
    for (size_t i : open) cookies.push_back(xcb_query_tree(c, xcb_window_t(current[i])));
    std::vector<size_t> still;
    for (size_t k = 0; k < open.size(); ++k) {
      const size_t i = open[k];
      xcb_generic_error_t* error = nullptr;
      auto a = answer(xcb_query_tree_reply(c, cookies[k], &error), error);
      if (!a.reply) continue;  // gone: the window itself
      // A parent of XCB_NONE means the window is the root itself, which then counts as its own
      // frame.
      if (a.reply->parent == a.reply->root || a.reply->parent == XCB_NONE) {
        out[i] = current[i];
        continue;
      }
      current[i] = a.reply->parent;
      still.push_back(i);
    }
    open = std::move(still);
  }
  return out;
}

// The frame-inclusive rectangle of each window (see window_rect()).
std::vector<Result<Rect>> rects(Display* d, std::span<const WindowId> ids, Atom frame_extents) {
  // The frames must be known before the geometry can be asked for, so this costs the rounds of
  // frames() and then one more for everything else. Result i belongs to ids[i], and a window that
  // fails fills its place with an error instead of being dropped.
  xcb_connection_t* c = XGetXCBConnection(d);
  const std::vector<WindowId> frame = frames(d, ids);
  std::vector<xcb_get_geometry_cookie_t> geometry(ids.size());
  std::vector<std::optional<xcb_get_property_cookie_t>> extents(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    geometry[i] = xcb_get_geometry(c, xcb_drawable_t(frame[i]));
    // Not reparented: the window manager may still draw a frame around it and say so.
    if (frame[i] == ids[i]) extents[i] = ask_property(c, ids[i], frame_extents, XA_CARDINAL);
  }
  std::vector<Result<Rect>> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    xcb_generic_error_t* error = nullptr;
    auto g = answer(xcb_get_geometry_reply(c, geometry[i], &error), error);
    std::optional<Property> ext;
    // Read before the geometry is checked: a request that was sent needs its reply collected even
    // if this window turns out to be gone, or the reply stays queued in the connection.
    if (extents[i]) ext = read_property(c, *extents[i]).value;
    if (!g.reply) {
      out.push_back(fail("XGetGeometry 失败：" + (g.error != 0 ? error_text(d, g.error) : std::string())));
      continue;
    }
    // X reports the size without the border, while x and y are the border's outer corner. A width
    // of 800 with a border of 2 therefore covers 804 pixels and the origin stays put.
    const int32_t border = g.reply->border_width;
    Rect r{g.reply->x, g.reply->y, int32_t(g.reply->width) + 2 * border,
           int32_t(g.reply->height) + 2 * border};
    // The four items are left, right, top, bottom. A window at (100, 100) of 800x600 with extents
    // 1, 1, 30, 1 becomes (99, 70) of 802x631. A property of another length is ignored.
    if (ext && ext->items.size() == 4) {
      long left = static_cast<long>(ext->items[0]), right = static_cast<long>(ext->items[1]);
      long top = static_cast<long>(ext->items[2]), bottom = static_cast<long>(ext->items[3]);
      r.x -= static_cast<int32_t>(left);
      r.y -= static_cast<int32_t>(top);
      r.width += static_cast<int32_t>(left + right);
      r.height += static_cast<int32_t>(top + bottom);
    }
    out.push_back(r);
  }
  return out;
}

// The atoms this file works with, interned in one request. They are valid for the server the
// connection is open to.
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
    // False for only_if_exists makes the server create atoms it lacks, so a name nobody has used
    // yet still gets a number that can be compared.
    XInternAtoms(d, const_cast<char**>(names), std::size(names), False, out);
    // The match is by position alone: out[2] is "WM_STATE" and lands in wm_state. A name added or
    // moved above needs the same change in both the tie and the tuple.
    std::tie(client_list_stacking, client_list, wm_state, net_wm_name, utf8_string, window_type, type_normal,
             type_dialog, net_wm_state, skip_taskbar, hidden, net_wm_pid, frame_extents) =
        std::tuple(out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7], out[8], out[9], out[10],
                   out[11], out[12]);
  }
  Atom client_list_stacking, client_list, wm_state, net_wm_name, utf8_string, window_type, type_normal,
      type_dialog, net_wm_state, skip_taskbar, hidden, net_wm_pid, frame_extents;
};

// The values of the first item of WM_STATE that matter here. The normal state, 1, needs no name:
// it is neither withdrawn nor iconic.
constexpr long kWithdrawnState = 0, kIconicState = 3;

// What a read asks about each window.
enum Ask : unsigned {
  // Single bits, so a caller can combine them and pay for just the requests it needs. Some
  // questions share a property: WM_STATE serves kVisible and kMinimized, _NET_WM_STATE serves
  // kTool and kMinimized.
  kVisible = 1,  // and whether its attributes can be read
  kTool = 2,
  kTitle = 4,
  kPid = 8,
  kMinimized = 16,
  kRect = 32,
};

// The answers of read() for one window. A field whose question was not asked keeps its default,
// which looks like a real answer (not visible, empty title, not minimised), so callers must use
// only what they asked for.
struct Facts {
  bool visible = false;
  // False when the window closed before the server reached the request.
  bool attributes = false;
  bool tool = false;
  Result<std::string> title = std::string();
  std::optional<uint32_t> pid;
  Result<bool> minimized = false;
  Result<Rect> rect = Rect{};
};

// Public methods check the connection, pass read() a set of Ask bits and pick their field from the
// result; the list methods start from clients(). A connection that could not be opened is kept as
// its error, which the methods returning a Result hand on, while the others answer false or
// nothing.
class X11WindowProvider final : public WindowProvider {
 public:
  explicit X11WindowProvider(Result<x11::Connection> conn) : conn_(std::move(conn)) {
    // atoms_ is set exactly when the connection is open. The private methods dereference both
    // without a check, so each public method has to test conn_ before it calls them.
    if (conn_) atoms_.emplace(conn_->get());
  }

  Result<std::vector<WindowId>> enumerate() override {
    if (!conn_) return std::unexpected(conn_.error());
    const std::vector<WindowId> candidates = MORVIX_TRY(clients());
    const std::vector<Facts> facts = read(candidates, kVisible | kTool);
    std::vector<WindowId> out;
    // Both flags are needed: WM_STATE may have been read just before the window closed, which
    // leaves it visible but without attributes. The order of clients() is kept.
    for (size_t i = 0; i < candidates.size(); ++i)
      if (facts[i].visible && facts[i].attributes && !facts[i].tool) out.push_back(candidates[i]);
    return out;
  }

  Result<std::vector<WindowFacts>> describe_windows() override {
    const std::vector<WindowId> ids = MORVIX_TRY(enumerate());
    // A second pass, asked only for the windows that passed the filter. One that closes in between
    // keeps its row, with errors in the fields that could not be read, so the list as a whole does
    // not fail.
    std::vector<Facts> facts = read(ids, kTitle | kPid | kMinimized | kRect);
    std::vector<WindowFacts> out;
    out.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      Facts& f = facts[i];
      out.push_back({ids[i], std::move(f.title), f.pid, std::move(f.minimized), std::move(f.rect)});
    }
    return out;
  }

  Result<std::string> title(WindowId w) override {
    if (!conn_) return std::unexpected(conn_.error());
    // read() returns one Facts for each id, so index 0 exists for a span of one. The field is
    // moved out before the temporary vector is destroyed.
    return std::move(read(std::span(&w, 1), kTitle)[0].title);
  }
  bool is_visible(WindowId w) override { return conn_ && read(std::span(&w, 1), kVisible)[0].visible; }
  bool is_tool_window(WindowId w) override { return conn_ && read(std::span(&w, 1), kTool)[0].tool; }
  std::optional<uint32_t> process_id(WindowId w) override {
    if (!conn_) return std::nullopt;
    return read(std::span(&w, 1), kPid)[0].pid;
  }
  Result<Rect> rect(WindowId w) override {
    if (!conn_) return std::unexpected(conn_.error());
    return std::move(read(std::span(&w, 1), kRect)[0].rect);
  }
  // The client's own area, without border or frame. After reparenting, the geometry's x and y are
  // relative to the frame, so the position comes from translating the window's (0, 0) to the root:
  // a client at (4, 28) in a borderless frame at (100, 50) is at (104, 78).
  Result<Rect> client_rect(WindowId w) override {
    if (!conn_) return std::unexpected(conn_.error());
    Display* d = conn_->get();
    xcb_connection_t* c = XGetXCBConnection(d);
    const auto screen_root = DefaultRootWindow(d);
    auto geometry = xcb_get_geometry(c, xcb_drawable_t(w));
    auto origin = xcb_translate_coordinates(c, xcb_window_t(w), xcb_window_t(screen_root), 0, 0);
    xcb_generic_error_t* error = nullptr;
    auto g = answer(xcb_get_geometry_reply(c, geometry, &error), error);
    // answer() has freed the previous error but left the pointer set, so it is cleared before it
    // is used again.
    error = nullptr;
    auto t = answer(xcb_translate_coordinates_reply(c, origin, &error), error);
    if (!g.reply || !t.reply)
      return fail("XGetGeometry 失败：" + (g.error != 0 ? error_text(d, g.error) : std::string()));
    return Rect{t.reply->dst_x, t.reply->dst_y, int32_t(g.reply->width), int32_t(g.reply->height)};
  }
  Result<bool> is_minimized(WindowId w) override {
    if (!conn_) return std::unexpected(conn_.error());
    return std::move(read(std::span(&w, 1), kMinimized)[0].minimized);
  }

  std::string process_exe_name(uint32_t pid) override { return proc_exe_name(pid); }
  uint32_t own_process_id() override { return static_cast<uint32_t>(getpid()); }

 private:
  // The client windows, topmost first, before the visibility and tool-window rules.
  Result<std::vector<WindowId>> clients() {
    Display* d = conn_->get();
    xcb_connection_t* c = XGetXCBConnection(d);
    const WindowId root = DefaultRootWindow(d);
    // All three sources are asked for at once and all three replies collected, although one is
    // enough; this trades two spare replies for fewer round trips.
    auto stacking = ask_property(c, root, atoms_->client_list_stacking, XA_WINDOW);
    auto client_list = ask_property(c, root, atoms_->client_list, XA_WINDOW);
    auto tree = xcb_query_tree(c, xcb_window_t(root));
    const PropertyRead by_stacking = read_property(c, stacking);
    const PropertyRead by_list = read_property(c, client_list);
    xcb_generic_error_t* error = nullptr;
    auto children = answer(xcb_query_tree_reply(c, tree, &error), error);
    // An empty list is an answer too: it is returned as it is and does not lead on to the next
    // source.
    if (by_stacking.value && by_stacking.value->format == 32) {
      const auto& items = by_stacking.value->items;
      return std::vector<WindowId>(items.rbegin(), items.rend());  // the list is bottom to top
    }
    if (by_list.value && by_list.value->format == 32) {
      const auto& items = by_list.value->items;
      return std::vector<WindowId>(items.begin(), items.end());
    }
    // No window manager: the root's children that a session marked with WM_STATE.
    if (!children.reply) return fail("XQueryTree 失败");
    // Points into the reply, so it is valid only while `children` lives.
    const xcb_window_t* kids = xcb_query_tree_children(children.reply.get());
    const int n = xcb_query_tree_children_length(children.reply.get());
    std::vector<WindowId> topmost_first;
    // The server lists children bottom to top, hence the walk from the end: with n = 3 the indices
    // are 2, 1, 0.
    for (int i = n; i-- > 0;) topmost_first.push_back(kids[i]);
    std::vector<xcb_get_window_attributes_cookie_t> attrs;
    std::vector<xcb_get_property_cookie_t> states;
    for (WindowId w : topmost_first) {
      attrs.push_back(xcb_get_window_attributes(c, xcb_window_t(w)));
      states.push_back(ask_property(c, w, atoms_->wm_state));
    }
    std::vector<WindowId> out;
    for (size_t i = 0; i < topmost_first.size(); ++i) {
      xcb_generic_error_t* e = nullptr;
      auto a = answer(xcb_get_window_attributes_reply(c, attrs[i], &e), e);
      // Collected whatever the attributes say, as its request is already out. Below, the mere
      // presence of WM_STATE counts, not its content; it sets clients apart from menus, tooltips
      // and other bare children of the root.
      const PropertyRead state = read_property(c, states[i]);
      if (a.reply && a.reply->map_state == XCB_MAP_STATE_VIEWABLE && state.value)
        out.push_back(topmost_first[i]);
    }
    return out;
  }

  // Sends every question `ask` names for all of `ids`, then reads the replies.
  std::vector<Facts> read(std::span<const WindowId> ids, unsigned ask) {
    Display* d = conn_->get();
    xcb_connection_t* c = XGetXCBConnection(d);
    struct Cookies {
      xcb_get_property_cookie_t wm_state, type, state, net_name, name, pid;
      xcb_get_window_attributes_cookie_t attrs;
    };
    std::vector<Cookies> sent(ids.size());
    // The conditions in this loop and in the reading loop must stay in step: a cookie read without
    // having been sent stands for no request, and one sent but not read leaves its reply in the
    // connection.
    for (size_t i = 0; i < ids.size(); ++i) {
      const WindowId w = ids[i];
      Cookies& k = sent[i];
      if (ask & (kVisible | kMinimized)) k.wm_state = ask_property(c, w, atoms_->wm_state);
      if (ask & kVisible) k.attrs = xcb_get_window_attributes(c, xcb_window_t(w));
      if (ask & kTool) k.type = ask_property(c, w, atoms_->window_type, XA_ATOM);
      if (ask & (kTool | kMinimized)) k.state = ask_property(c, w, atoms_->net_wm_state, XA_ATOM);
      if (ask & kTitle) {
        // The first is asked for as UTF8_STRING only. WM_NAME is asked for with no type, because
        // clients store it in several encodings and decode_title() chooses by the type that comes
        // back.
        k.net_name = ask_property(c, w, atoms_->net_wm_name, atoms_->utf8_string);
        k.name = ask_property(c, w, XA_WM_NAME);
      }
      if (ask & kPid) k.pid = ask_property(c, w, atoms_->net_wm_pid, XA_CARDINAL);
    }
    std::vector<Facts> out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      Cookies& k = sent[i];
      Facts& f = out[i];
      // Declared outside the branches because two questions may use the same reply, and a cookie
      // can be read only once.
      PropertyRead wm_state, state;
      if (ask & (kVisible | kMinimized)) wm_state = read_property(c, k.wm_state);
      if (ask & kVisible) {
        xcb_generic_error_t* e = nullptr;
        auto a = answer(xcb_get_window_attributes_reply(c, k.attrs, &e), e);
        f.attributes = a.reply != nullptr;
        // A minimised client is unmapped by its window manager but still shown to the user.
        const Property* st = wm_state.value ? &*wm_state.value : nullptr;
        // WM_STATE outranks the map state: iconic (3) is visible though unmapped, withdrawn (0) is
        // not. Without a usable WM_STATE, only a window that is viewable right now counts.
        if (st != nullptr && st->format == 32 && !st->items.empty())
          f.visible = static_cast<long>(st->items[0]) != kWithdrawnState;
        else
          f.visible = a.reply && a.reply->map_state == XCB_MAP_STATE_VIEWABLE;
      }
      PropertyRead type;
      if (ask & kTool) type = read_property(c, k.type);
      if (ask & (kTool | kMinimized)) state = read_property(c, k.state);
      // A first type other than normal or dialog is enough. Otherwise, and also when no type is
      // given, the skip-taskbar state decides, so a normal window that asks to be left out of the
      // taskbar is a tool window as well.
      if (ask & kTool) {
        // The first type the client names is the one it prefers.
        if (type.value && !type.value->items.empty() && type.value->items[0] != atoms_->type_normal &&
            type.value->items[0] != atoms_->type_dialog)
          f.tool = true;
        else
          f.tool = state.value && contains(state.value->items, atoms_->skip_taskbar);
      }
      // An iconic WM_STATE settles it even if the other read failed. Short of that, an error in
      // either read is reported instead of a false "not minimised"; properties that are merely
      // absent give false.
      if (ask & kMinimized) {
        const Property* st = wm_state.value ? &*wm_state.value : nullptr;
        if (st != nullptr && st->format == 32 && !st->items.empty() &&
            static_cast<long>(st->items[0]) == kIconicState)
          f.minimized = true;
        else if (wm_state.error != 0 || state.error != 0)
          f.minimized = fail("读取窗口状态失败");
        else
          f.minimized = state.value && contains(state.value->items, atoms_->hidden);
      }
      if (ask & kTitle) {
        const PropertyRead net_name = read_property(c, k.net_name);
        const PropertyRead name = read_property(c, k.name);
        f.title = decode_title(net_name, name);
      }
      if (ask & kPid) {
        const PropertyRead pid = read_property(c, k.pid);
        // A process id of 0 is treated as not given, which leaves the window to the owner_pid()
        // lookup below.
        if (pid.value && !pid.value->items.empty() && pid.value->items[0] > 0)
          f.pid = static_cast<uint32_t>(pid.value->items[0]);
      }
    }
    // Clients that do not name their process: ask the server which client owns the window.
    if (ask & kPid)
      for (size_t i = 0; i < ids.size(); ++i)
        if (!out[i].pid) out[i].pid = owner_pid(ids[i]);
    // Runs after every reply above is in, because rects() makes round trips of its own. Its
    // results are in the order of `ids`.
    if (ask & kRect) {
      std::vector<Result<Rect>> r = rects(d, ids, atoms_->frame_extents);
      for (size_t i = 0; i < ids.size(); ++i) out[i].rect = std::move(r[i]);
    }
    return out;
  }

  // _NET_WM_NAME wins whenever it holds bytes; if they are not valid UTF-8 the title fails instead
  // of falling back to WM_NAME.
  Result<std::string> decode_title(const PropertyRead& net_name, const PropertyRead& name) {
    if (net_name.value && net_name.value->format == 8) {
      if (!is_valid_utf8(net_name.value->bytes)) return fail("标题不是有效的 UTF-8");
      return net_name.value->bytes;
    }
    // No title at all is normal and gives an empty string; it becomes an error only if one of the
    // two reads failed, since a title may then exist.
    if (!name.value) {
      if (net_name.error != 0 || name.error != 0) return fail("读取标题失败");
      return std::string();
    }
    const std::string& raw = name.value->bytes;
    // The STRING type is Latin-1 by convention, so it needs no help from Xlib.
    if (name.value->type == XA_STRING) return latin1_to_utf8(raw);
    if (name.value->type == atoms_->utf8_string) {
      if (!is_valid_utf8(raw)) return fail("标题不是有效的 UTF-8");
      return raw;
    }
    // Other encodings, such as compound text, go through Xlib's converter. The structure borrows
    // the bytes of `raw`, which must stay alive and unchanged during the call.
    XTextProperty text{reinterpret_cast<unsigned char*>(const_cast<char*>(raw.data())), name.value->type,
                       name.value->format, raw.size()};
    char** list = nullptr;
    int count = 0;
    // Negative results are failures. A positive one counts characters that could not be converted,
    // and such a title is still used.
    if (Xutf8TextPropertyToTextList(conn_->get(), &text, &list, &count) < Success || list == nullptr)
      return fail("标题无法解码");
    std::string joined;
    for (int i = 0; i < count; ++i) joined += list[i];
    XFreeStringList(list);
    return utf8_lossy(joined);
  }

  // One blocking exchange per window, unlike the batched reads, which is why read() calls it only
  // for windows without a process id of their own. These calls go through Xlib, whose default
  // error handler ends the process, hence the trap for a window that has closed.
  std::optional<uint32_t> owner_pid(WindowId w) {
    Display* d = conn_->get();
    x11::ErrorTrap trap(d);
    int ev = 0, err = 0;
    if (!XResQueryExtension(d, &ev, &err)) return std::nullopt;
    XResClientIdSpec spec{static_cast<XID>(w), XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* values = nullptr;
    std::optional<uint32_t> out;
    // The first positive id is taken. The array belongs to the extension library and is released
    // after the number has been copied out.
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

  // Either the connection or the reason it could not be opened.
  Result<x11::Connection> conn_;
  std::optional<Atoms> atoms_;
};

}  // namespace

namespace x11 {

// A single id through the batch code: one round trip for each level up to the root. A window that
// no longer exists gives back its own id.
WindowId frame_window(Display* d, WindowId w) { return frames(d, std::span(&w, 1))[0]; }

Result<Rect> window_rect(Display* d, WindowId w) {
  // The atom is looked up here because callers bring only a connection, not the provider's Atoms.
  return std::move(rects(d, std::span(&w, 1), XInternAtom(d, "_NET_FRAME_EXTENTS", False))[0]);
}

}  // namespace x11

// Gives a provider even when no display can be reached; the failure surfaces when windows are
// asked about, while the process name and own process id still work.
std::unique_ptr<WindowProvider> make_x11_window_provider() {
  return std::make_unique<X11WindowProvider>(x11::Connection::open());
}

}  // namespace morvix::platform
