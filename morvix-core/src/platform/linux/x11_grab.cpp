#include "platform/linux/x11_grab.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include "morvix/common/text.h"
#include "platform/linux/x11.h"
#include "platform/linux/x11_capture_text.h"

// Xlib defines a Status macro that would hide morvix::Status; it is dropped at once.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#undef Status
// clang-format on

namespace morvix::platform::x11 {

namespace msg = capture_messages;

struct ImageGrabber::Impl {
  Display* display = nullptr;
  int depth = 24;
  Visual* visual = nullptr;
  bool shm = false;
  XShmSegmentInfo segment{};
  XImage* shm_image = nullptr;
  XImage* plain_image = nullptr;

  ~Impl() {
    drop_shm_image();
    if (plain_image != nullptr) XDestroyImage(plain_image);
  }

  void drop_shm_image() {
    if (shm_image == nullptr) return;
    XShmDetach(display, &segment);
    XDestroyImage(shm_image);
    shmdt(segment.shmaddr);
    shm_image = nullptr;
    segment = XShmSegmentInfo{};
  }

  // A segment for w x h; false when shared memory does not work with this server (a remote one,
  // or a segment it cannot attach), which turns the grabber to XGetImage for good.
  bool ensure_shm_image(uint32_t w, uint32_t h) {
    if (shm_image != nullptr && static_cast<uint32_t>(shm_image->width) == w &&
        static_cast<uint32_t>(shm_image->height) == h)
      return true;
    drop_shm_image();
    XImage* image = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &segment, w, h);
    if (image == nullptr) return false;
    const size_t bytes = static_cast<size_t>(image->bytes_per_line) * image->height;
    segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment.shmid < 0) {
      XDestroyImage(image);
      return false;
    }
    segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    segment.readOnly = False;
    bool attached = false;
    if (segment.shmaddr != reinterpret_cast<char*>(-1)) {
      ErrorTrap trap(display);
      attached = XShmAttach(display, &segment) && trap.sync_and_check() == 0;
    }
    // Marked for removal at once: the segment goes away with its last detach, even after a crash.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment.shmaddr);
      image->data = nullptr;
      XDestroyImage(image);
      segment = XShmSegmentInfo{};
      return false;
    }
    shm_image = image;
    return true;
  }
};

namespace {

MappedFrame mapping_of(const XImage* image) {
  return MappedFrame{reinterpret_cast<const uint8_t*>(image->data), static_cast<uint32_t>(image->width),
                     static_cast<uint32_t>(image->height), static_cast<size_t>(image->bytes_per_line)};
}

}  // namespace

Result<ImageGrabber> ImageGrabber::create(Display* display, int depth, bool prefer_shm) {
  ImageGrabber grabber;
  Impl& g = *grabber.impl_;
  g.display = display;
  g.depth = depth;
  const int screen = DefaultScreen(display);
  g.visual = DefaultVisual(display, screen);
  if (depth != DefaultDepth(display, screen)) {
    XVisualInfo info{};
    if (XMatchVisualInfo(display, screen, depth, TrueColor, &info)) g.visual = info.visual;
  }
  int bits_per_pixel = 0;
  int count = 0;
  if (XPixmapFormatValues* formats = XListPixmapFormats(display, &count)) {
    for (int i = 0; i < count; ++i)
      if (formats[i].depth == depth) bits_per_pixel = formats[i].bits_per_pixel;
    XFree(formats);
  }
  // 32 bits a pixel, least significant byte first, red in the third byte: BGRA in memory, the
  // only layout the frame handler takes. A 16-bit or big-endian server would need a conversion.
  if (bits_per_pixel != 32 || ImageByteOrder(display) != LSBFirst || g.visual->red_mask != 0xff0000 ||
      g.visual->green_mask != 0xff00 || g.visual->blue_mask != 0xff) {
    return fail(fill_placeholders(msg::kPixelFormat, {decimal(depth), decimal(bits_per_pixel)}));
  }
  g.shm = prefer_shm && XShmQueryExtension(display);
  return grabber;
}

ImageGrabber::ImageGrabber() : impl_(std::make_unique<Impl>()) {}
ImageGrabber::~ImageGrabber() = default;
ImageGrabber::ImageGrabber(ImageGrabber&&) noexcept = default;
ImageGrabber& ImageGrabber::operator=(ImageGrabber&&) noexcept = default;

bool ImageGrabber::uses_shm() const { return impl_->shm; }

Result<MappedFrame> ImageGrabber::grab(unsigned long drawable, int x, int y, uint32_t w, uint32_t h) {
  Impl& g = *impl_;
  if (g.shm && !g.ensure_shm_image(w, h)) g.shm = false;
  ErrorTrap trap(g.display);
  if (g.shm) {
    const bool ok = XShmGetImage(g.display, drawable, g.shm_image, x, y, AllPlanes);
    if (!ok || trap.sync_and_check() != 0) {
      return fail(fill_placeholders(msg::kGrabFailed, {trap.text().empty() ? "XShmGetImage" : trap.text()}));
    }
    return mapping_of(g.shm_image);
  }
  if (g.plain_image != nullptr) {
    XDestroyImage(g.plain_image);
    g.plain_image = nullptr;
  }
  g.plain_image = XGetImage(g.display, drawable, x, y, w, h, AllPlanes, ZPixmap);
  if (g.plain_image == nullptr || trap.sync_and_check() != 0) {
    return fail(fill_placeholders(msg::kGrabFailed, {trap.text().empty() ? "XGetImage" : trap.text()}));
  }
  return mapping_of(g.plain_image);
}

}  // namespace morvix::platform::x11
