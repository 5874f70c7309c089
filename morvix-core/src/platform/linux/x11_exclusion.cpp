// Capture exclusion on X11, which has no such window property: a registry of the programs whose
// windows are excluded (by X-Resource client: resource-id base and mask), a connection of its own
// that keeps every top-level window redirected (automatic Composite, so each keeps its pixels when
// covered), and the patch that rebuilds what an excluded window covers from the windows beneath.
#include "platform/linux/x11_exclusion.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "morvix/platform/capture_exclusion.h"
#include "platform/linux/x11.h"
#include "platform/linux/x11_grab.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/shape.h>
#undef Status
// clang-format on

namespace morvix::platform {

namespace {

// The id range of one X client: an id belongs to it when its bits outside mask equal base. With
// base 0x4600000 and mask 0x1fffff, window 0x4600007 matches.
struct Owner {
  XID base = 0;
  XID mask = 0;
  bool operator==(const Owner&) const = default;
};

// The mutex guards both other fields; exclude_from_capture() also holds it during its Xlib calls
// on redirect.
struct Registry {
  std::mutex m;
  std::vector<Owner> owners;
  std::optional<x11::Connection> redirect;  // lives as long as the process: so does the redirection
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: job threads may grab at exit
  return *r;
}

// Returns a copy, so that apply() can make its many server round trips without holding the lock.
std::vector<Owner> owners_now() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  return r.owners;
}

}  // namespace

// Registers the whole client that owns the window, so its other windows, later ones too, count as
// excluded. The owner is added only once all earlier steps have succeeded, and nothing takes it
// out again.
Status exclude_from_capture(WindowId window) {
  x11::install_error_handlers();
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  if (!r.redirect) {
    r.redirect.emplace(MORVIX_TRY(x11::Connection::open()));
  }
  Display* d = r.redirect->get();
  int event = 0, error = 0, major = 0, minor = 2;
  if (!XCompositeQueryExtension(d, &event, &error) || !XCompositeQueryVersion(d, &major, &minor) ||
      (major == 0 && minor < 2))
    return fail("X 服务器缺少 Composite 扩展");
  if (!XRenderQueryExtension(d, &event, &error)) return fail("X 服务器缺少 RENDER 扩展");
  if (!XResQueryExtension(d, &event, &error)) return fail("X 服务器缺少 X-Resource 扩展");
  int count = 0;
  XResClient* clients = nullptr;
  std::optional<Owner> owner;
  {
    x11::ErrorTrap trap(d);
    if (XResQueryClients(d, &count, &clients) && trap.sync_and_check() == 0) {
      for (int i = 0; i < count && !owner; ++i) {
        if ((window & ~clients[i].resource_mask) == clients[i].resource_base)
          owner = Owner{clients[i].resource_base, clients[i].resource_mask};
      }
    }
  }
  if (clients != nullptr) XFree(clients);
  if (!owner) return fail("窗口不属于任何客户端：" + std::to_string(window));
  // An empty list means redirection has not succeeded yet: the first exclusion asks for it, and a
  // failure leaves the list empty, so the next call tries again. The server ties redirection to
  // the connection that asked, hence the long-lived one here instead of a grabber's.
  if (r.owners.empty()) {
    x11::ErrorTrap trap(d);
    XCompositeRedirectSubwindows(d, DefaultRootWindow(d), CompositeRedirectAutomatic);
    if (trap.sync_and_check() != 0) return fail("无法重定向窗口：" + trap.text());
  }
  if (std::find(r.owners.begin(), r.owners.end(), *owner) == r.owners.end()) r.owners.push_back(*owner);
  return {};
}

bool capture_exclusion_on() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  return !r.owners.empty();
}

namespace x11 {

namespace {

struct Top {
  Window id = 0;
  XWindowAttributes a{};
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // outer rectangle, border included
};

bool owned(const std::vector<Owner>& owners, XID id) {
  for (const Owner& o : owners)
    if ((id & ~o.mask) == o.base) return true;
  return false;
}

}  // namespace

struct ExclusionPatch::Impl {
  // Borrowed, and still needed at destruction, when the grabber detaches its shared segment
  // through it.
  Display* d = nullptr;
  std::optional<ImageGrabber> grabber;
  // Root child -> whether it is ours or holds one of ours (a window manager's frame); a window
  // keeps its owner for life, so the answer is kept.
  std::map<Window, bool> ours;
  Atom root_pixmap_atom = None;

  // Searches the window tree depth first. Children are checked as soon as they are listed and are
  // searched themselves down to depth 2, so a client up to three levels below top is found. A
  // window that vanishes midway is skipped.
  bool is_ours(const std::vector<Owner>& owners, Window top) {
    if (auto it = ours.find(top); it != ours.end()) return it->second;
    bool found = owned(owners, top);
    // A frame holds the client a level or two down.
    std::vector<std::pair<Window, int>> todo = {{top, 0}};
    while (!found && !todo.empty()) {
      auto [w, depth] = todo.back();
      todo.pop_back();
      Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      ErrorTrap trap(d);
      if (!XQueryTree(d, w, &root, &parent, &children, &n) || trap.sync_and_check() != 0) continue;
      for (unsigned i = 0; i < n && !found; ++i) {
        found = owned(owners, children[i]);
        if (depth < 2) todo.emplace_back(children[i], depth + 1);
      }
      if (children != nullptr) XFree(children);
    }
    // Bounds the map: past 4096 entries all answers are dropped and worked out again on demand.
    if (ours.size() > 4096) ours.clear();
    ours[top] = found;
    return found;
  }

  // The root's background pixmap as desktop programs publish it; black without one.
  void paint_background(Picture dst, int64_t bx, int64_t by, unsigned bw, unsigned bh) {
    // Black goes down first and stays where nothing is drawn below: without the property, or when
    // the pixmap's depth does not fit the default visual and the trap absorbs the X errors.
    XRenderColor black{0, 0, 0, 0xffff};
    XRenderFillRectangle(d, PictOpSrc, dst, &black, 0, 0, bw, bh);
    if (root_pixmap_atom == None) root_pixmap_atom = XInternAtom(d, "_XROOTPMAP_ID", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    ErrorTrap trap(d);
    if (XGetWindowProperty(d, DefaultRootWindow(d), root_pixmap_atom, 0, 1, False, XA_PIXMAP, &type, &format,
                           &items, &after, &data) == Success &&
        type == XA_PIXMAP && format == 32 && items == 1) {
      // Xlib hands out 32-bit property items as longs, the size of a Pixmap id, so the cast reads
      // one whole item.
      Pixmap pm = *reinterpret_cast<Pixmap*>(data);
      XRenderPictureAttributes pa{};
      // A pixmap smaller than the root is tiled.
      pa.repeat = RepeatNormal;
      Picture src = XRenderCreatePicture(
          d, pm, XRenderFindVisualFormat(d, DefaultVisual(d, DefaultScreen(d))), CPRepeat, &pa);
      // The source offset is the canvas's position on the root, so the background lines up with
      // the screen around the patch.
      XRenderComposite(d, PictOpSrc, src, None, dst, int(bx), int(by), 0, 0, 0, 0, bw, bh);
      XRenderFreePicture(d, src);
    }
    if (data != nullptr) XFree(data);
    (void)trap.sync_and_check();
  }
};

ExclusionPatch::ExclusionPatch(Display* display) : impl_(std::make_unique<Impl>()) { impl_->d = display; }
ExclusionPatch::~ExclusionPatch() = default;

// Lists the drawn top-level windows, finds the rectangles that excluded ones cover, composes the
// other windows over the background on an off-screen canvas as large as the bounds of those
// rectangles, then reads the canvas back and copies just the rectangles into pixels.
bool ExclusionPatch::apply(uint8_t* pixels, size_t pitch, int32_t x, int32_t y, uint32_t w, uint32_t h) {
  // Cleared before any return, so that windows of an earlier patch do not linger.
  sources_.clear();
  const std::vector<Owner> owners = owners_now();
  if (owners.empty()) return false;
  Display* d = impl_->d;
  const Window root = DefaultRootWindow(d);
  Window root_ret = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root_ret, &parent, &children, &n)) return false;
  std::vector<Top> tops;  // bottom to top, viewable and drawn only
  tops.reserve(n);
  {
    ErrorTrap trap(d);
    for (unsigned i = 0; i < n; ++i) {
      Top t;
      t.id = children[i];
      // A window can vanish after the tree query; the failed call then just leaves it out.
      if (!XGetWindowAttributes(d, t.id, &t.a) || t.a.map_state != IsViewable || t.a.c_class == InputOnly)
        continue;
      t.x0 = t.a.x;
      t.y0 = t.a.y;
      // The position is that of the outer corner, but the width leaves out the border: x 100,
      // width 800 and border 2 end at 904.
      t.x1 = t.x0 + t.a.width + 2 * t.a.border_width;
      t.y1 = t.y0 + t.a.height + 2 * t.a.border_width;
      tops.push_back(t);
    }
    (void)trap.sync_and_check();
  }
  if (children != nullptr) XFree(children);

  // The parts of the capture rectangle that our windows cover.
  const int64_t cx0 = x, cy0 = y, cx1 = int64_t{x} + w, cy1 = int64_t{y} + h;
  std::vector<XRectangle> patch;
  std::vector<bool> excluded(tops.size(), false);
  // Starts inside out, so the first rectangle sets all four limits.
  int64_t bx0 = cx1, by0 = cy1, bx1 = cx0, by1 = cy0;
  for (size_t i = 0; i < tops.size(); ++i) {
    if (!impl_->is_ours(owners, tops[i].id)) continue;
    excluded[i] = true;
    const Top& t = tops[i];
    // For an 800 x 600 capture at (100, 100), a window spanning x 50 to 300 and y 200 to 400 is
    // clipped to x 100 to 300 and y 200 to 400, a 200 x 200 patch.
    const int64_t l = std::max(t.x0, cx0), r = std::min(t.x1, cx1), u = std::max(t.y0, cy0),
                  b = std::min(t.y1, cy1);
    if (l >= r || u >= b) continue;
    patch.push_back(XRectangle{short(l), short(u), static_cast<unsigned short>(r - l),
                               static_cast<unsigned short>(b - u)});
    bx0 = std::min(bx0, l), by0 = std::min(by0, u), bx1 = std::max(bx1, r), by1 = std::max(by1, b);
  }
  if (patch.empty()) return false;
  const unsigned bw = unsigned(bx1 - bx0), bh = unsigned(by1 - by0);

  const int screen = DefaultScreen(d);
  const int depth = DefaultDepth(d, screen);
  Pixmap canvas = XCreatePixmap(d, root, bw, bh, unsigned(depth));
  Picture dst =
      XRenderCreatePicture(d, canvas, XRenderFindVisualFormat(d, DefaultVisual(d, screen)), 0, nullptr);
  impl_->paint_background(dst, bx0, by0, bw, bh);
  // Runs bottom to top and includes windows above the excluded ones: patch rectangles are not
  // reduced by what lies over them, so those windows must be on the canvas too or the copy would
  // erase them.
  for (size_t i = 0; i < tops.size(); ++i) {
    const Top& t = tops[i];
    if (excluded[i] || t.x1 <= bx0 || t.x0 >= bx1 || t.y1 <= by0 || t.y0 >= by1) continue;
    XRenderPictFormat* format = XRenderFindVisualFormat(d, t.a.visual);
    if (format == nullptr) continue;
    ErrorTrap trap(d);
    // Works only on a redirected window, which exclude_from_capture() arranges. The pixmap
    // includes the border, so it is drawn from the outer corner.
    Pixmap pm = XCompositeNameWindowPixmap(d, t.id);
    if (trap.sync_and_check() != 0) continue;
    Picture src = XRenderCreatePicture(d, pm, format, 0, nullptr);
    // A shaped window draws only inside its bounding shape (given from its inner origin).
    XserverRegion shape = XFixesCreateRegionFromWindow(d, t.id, WindowRegionBounding);
    // Moves the shape from the inner origin to canvas coordinates: an outer x of 300 with border 2
    // and bx0 100 gives a shift of 202.
    XFixesTranslateRegion(d, shape, int(t.x0 + t.a.border_width - bx0), int(t.y0 + t.a.border_width - by0));
    XFixesSetPictureClipRegion(d, dst, 0, 0, shape);
    // Windows with an alpha channel blend with what is already on the canvas; others replace it.
    const bool alpha = format->type == PictTypeDirect && format->direct.alphaMask != 0;
    XRenderComposite(d, alpha ? PictOpOver : PictOpSrc, src, None, dst, 0, 0, 0, 0, int(t.x0 - bx0),
                     int(t.y0 - by0), unsigned(t.x1 - t.x0), unsigned(t.y1 - t.y0));
    XFixesSetPictureClipRegion(d, dst, 0, 0, None);
    XFixesDestroyRegion(d, shape);
    XRenderFreePicture(d, src);
    XFreePixmap(d, pm);
    // The sync brings this window's drawing errors under its own trap, so only a window drawn
    // without one becomes a source.
    if (trap.sync_and_check() == 0) sources_.push_back(t.id);
  }
  XRenderFreePicture(d, dst);

  bool ok = false;
  if (!impl_->grabber) {
    // Made for the first patch and then kept, so its shared segment is reused while the bounds
    // keep their size.
    if (auto g = ImageGrabber::create(d, depth, true)) impl_->grabber.emplace(std::move(*g));
  }
  if (impl_->grabber) {
    if (auto img = impl_->grabber->grab(canvas, 0, 0, bw, bh)) {
      for (const XRectangle& r : patch) {
        for (unsigned row = 0; row < r.height; ++row) {
          // Both pointers name the same root pixel from different origins, the canvas at (bx0,
          // by0) and the capture at (cx0, cy0). With only the window of the example above, canvas
          // row 0 goes to row 100 of pixels.
          const uint8_t* from = img->data + size_t(r.y - by0 + row) * img->pitch + size_t(r.x - bx0) * 4;
          uint8_t* to = pixels + size_t(r.y - cy0 + row) * pitch + size_t(r.x - cx0) * 4;
          std::memcpy(to, from, size_t(r.width) * 4);
        }
      }
      ok = true;
    }
  }
  XFreePixmap(d, canvas);
  return ok;
}

}  // namespace x11

}  // namespace morvix::platform
