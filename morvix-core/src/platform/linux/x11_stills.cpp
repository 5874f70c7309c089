// Screen and window grabs: XShmGetImage of the root (XGetImage when shared memory is not to be
// had), and a window's own pixels through Composite.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "morvix/platform/windows.h"
#include "platform/linux/x11.h"
#include "platform/linux/x11_exclusion.h"
#include "platform/linux/x11_windows.h"

// Xlib defines Status as a macro: its headers come after ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>

namespace morvix::platform {

namespace {

using GrabResult = std::expected<BgraImage, GrabError>;

// Our pixel layout, and the only one we accept from the server. An image of a pixmap carries no
// visual, so its masks come from the window it was named for.
bool is_bgra(const XImage* img, const Visual* visual = nullptr) {
  const unsigned long r = visual != nullptr ? visual->red_mask : img->red_mask;
  const unsigned long g = visual != nullptr ? visual->green_mask : img->green_mask;
  const unsigned long b = visual != nullptr ? visual->blue_mask : img->blue_mask;
  return img->bits_per_pixel == 32 && r == 0xff0000 && g == 0xff00 && b == 0xff &&
         img->byte_order == LSBFirst;
}

// A black image of the size, or too_large when it cannot be held.
std::expected<BgraImage, GrabError> black_image(uint32_t width, uint32_t height) {
  // No X drawable is larger than 16 bits a side; within that the byte count fits in 64 bits.
  constexpr uint32_t kMaxSide = 65535;
  if (width > kMaxSide || height > kMaxSide) return std::unexpected(GrabError::too_large);
  const uint64_t bytes = uint64_t(width) * uint64_t(height) * 4u;
  BgraImage out;
  out.width = width;
  out.height = height;
  try {
    out.pixels.resize(static_cast<size_t>(bytes));
  } catch (const std::bad_alloc&) {
    return std::unexpected(GrabError::too_large);
  }
  for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
  return out;
}

// Copies `img` (already checked to be BGRA) to (dx, dy) of `out`.
void blit(const XImage* img, BgraImage& out, uint32_t dx, uint32_t dy) {
  const size_t row_bytes = size_t(img->width) * 4;
  for (int row = 0; row < img->height; ++row) {
    const auto* src = reinterpret_cast<const uint8_t*>(img->data) + size_t(row) * img->bytes_per_line;
    uint8_t* dst = out.pixels.data() + ((size_t(dy) + row) * out.width + dx) * 4;
    std::memcpy(dst, src, row_bytes);
    for (size_t i = 3; i < row_bytes; i += 4) dst[i] = 255;
  }
}

// Reads a rectangle of a drawable through shared memory; nullptr when that is not possible.
XImage* shm_get_image(Display* d, Drawable drawable, int x, int y, unsigned w, unsigned h,
                      XShmSegmentInfo& shm) {
  if (!XShmQueryExtension(d)) return nullptr;
  int screen = DefaultScreen(d);
  XImage* img =
      XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm, w, h);
  if (img == nullptr) return nullptr;
  shm.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  if (shm.shmid < 0) {
    XDestroyImage(img);
    return nullptr;
  }
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(shm.shmid, IPC_RMID, nullptr);
    img->data = nullptr;
    XDestroyImage(img);
    return nullptr;
  }
  shm.readOnly = False;
  bool ok = false;
  {
    x11::ErrorTrap trap(d);
    ok = XShmAttach(d, &shm) && trap.sync_and_check() == 0;
    // Marked for removal at once, so the segment never outlives the process.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (ok) {
      ok = XShmGetImage(d, drawable, img, x, y, AllPlanes) && trap.sync_and_check() == 0;
      XShmDetach(d, &shm);
    }
  }
  if (!ok) {
    shmdt(shm.shmaddr);
    img->data = nullptr;
    XDestroyImage(img);
    return nullptr;
  }
  return img;
}

void release_shm_image(XImage* img, XShmSegmentInfo& shm) {
  shmdt(shm.shmaddr);
  img->data = nullptr;
  XDestroyImage(img);
}

// What excluded windows cover, rebuilt from the windows beneath them.
GrabResult without_excluded(Display* d, BgraImage out, int32_t x, int32_t y) {
  x11::ExclusionPatch patch(d);
  if (patch.apply(out.pixels.data(), size_t(out.width) * 4, x, y, out.width, out.height)) {
    for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
  }
  return out;
}

GrabResult grab_root_rect(Display* d, int32_t x, int32_t y, uint32_t width, uint32_t height) {
  if (d == nullptr) return std::unexpected(GrabError::no_display);
  BgraImage out = MORVIX_TRY(black_image(width, height));
  const int screen = DefaultScreen(d);
  const int64_t sw = DisplayWidth(d, screen), sh = DisplayHeight(d, screen);
  // The part of the rectangle that lies on the screen; the rest stays black.
  const int64_t left = std::max<int64_t>(x, 0), top = std::max<int64_t>(y, 0);
  const int64_t right = std::min<int64_t>(int64_t(x) + width, sw),
                bottom = std::min<int64_t>(int64_t(y) + height, sh);
  if (right <= left || bottom <= top) return out;
  const unsigned cw = static_cast<unsigned>(right - left), ch = static_cast<unsigned>(bottom - top);
  const uint32_t dx = static_cast<uint32_t>(left - x), dy = static_cast<uint32_t>(top - y);

  Window root = DefaultRootWindow(d);
  XShmSegmentInfo shm{};
  if (XImage* img = shm_get_image(d, root, int(left), int(top), cw, ch, shm)) {
    bool ok = is_bgra(img);
    if (ok) blit(img, out, dx, dy);
    release_shm_image(img, shm);
    if (!ok) return std::unexpected(GrabError::read_failed);
    return without_excluded(d, std::move(out), x, y);
  }
  x11::ErrorTrap trap(d);
  XImage* img = XGetImage(d, root, int(left), int(top), cw, ch, AllPlanes, ZPixmap);
  if (img == nullptr || trap.sync_and_check() != 0) {
    if (img != nullptr) XDestroyImage(img);
    return std::unexpected(GrabError::read_failed);
  }
  bool ok = is_bgra(img);
  if (ok) blit(img, out, dx, dy);
  XDestroyImage(img);
  if (!ok) return std::unexpected(GrabError::read_failed);
  return without_excluded(d, std::move(out), x, y);
}

GrabResult grab_window(Display* d, WindowId w) {
  if (d == nullptr) return std::unexpected(GrabError::no_display);
  int ev = 0, err = 0, major = 0, minor = 2;
  if (!XCompositeQueryExtension(d, &ev, &err) || !XCompositeQueryVersion(d, &major, &minor) ||
      (major == 0 && minor < 2))
    return std::unexpected(GrabError::read_failed);
  const Window frame = x11::frame_window(d, w);
  x11::ErrorTrap trap(d);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, frame, &attrs) || trap.sync_and_check() != 0 || attrs.map_state != IsViewable)
    return std::unexpected(GrabError::read_failed);
  const unsigned width = unsigned(attrs.width + 2 * attrs.border_width);
  const unsigned height = unsigned(attrs.height + 2 * attrs.border_width);
  BgraImage out = MORVIX_TRY(black_image(width, height));

  // Redirected, the window renders into a pixmap of its own, covered parts included. A window
  // already redirected (by a compositing manager) keeps its redirection.
  XCompositeRedirectWindow(d, frame, CompositeRedirectAutomatic);
  const bool redirected = trap.sync_and_check() == 0;
  if (redirected) {
    // Give the clients a moment to repaint what was covered until now.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  x11::ErrorTrap inner(d);
  Pixmap pixmap = XCompositeNameWindowPixmap(d, frame);
  XImage* img = nullptr;
  if (inner.sync_and_check() == 0) img = XGetImage(d, pixmap, 0, 0, width, height, AllPlanes, ZPixmap);
  bool ok = img != nullptr && inner.sync_and_check() == 0 && img->width == int(width) &&
            img->height == int(height) && is_bgra(img, attrs.visual);
  if (ok) blit(img, out, 0, 0);
  if (img != nullptr) XDestroyImage(img);
  if (pixmap != None) XFreePixmap(d, pixmap);
  if (redirected) XCompositeUnredirectWindow(d, frame, CompositeRedirectAutomatic);
  inner.sync_and_check();
  if (!ok) return std::unexpected(GrabError::read_failed);
  return out;
}

class X11StillGrabber final : public StillGrabber {
 public:
  explicit X11StillGrabber(x11::Connection conn) : conn_(std::move(conn)) {}
  GrabResult root_rect(int32_t x, int32_t y, uint32_t width, uint32_t height) override {
    return grab_root_rect(conn_.get(), x, y, width, height);
  }
  GrabResult window(WindowId w) override { return grab_window(conn_.get(), w); }
  Result<Rect> window_rect(WindowId w) override { return x11::window_rect(conn_.get(), w); }

 private:
  x11::Connection conn_;
};

}  // namespace

Result<std::unique_ptr<StillGrabber>> make_x11_still_grabber() {
  x11::Connection conn = MORVIX_TRY(x11::Connection::open());
  return std::make_unique<X11StillGrabber>(std::move(conn));
}

GrabResult grab_root_rect(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  auto grabber = make_x11_still_grabber();
  if (!grabber) return std::unexpected(GrabError::no_display);
  return (*grabber)->root_rect(x, y, width, height);
}

GrabResult grab_window(WindowId w) {
  auto grabber = make_x11_still_grabber();
  if (!grabber) return std::unexpected(GrabError::no_display);
  return (*grabber)->window(w);
}

}  // namespace morvix::platform
