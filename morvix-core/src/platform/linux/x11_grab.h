// Reading BGRA images of an X drawable: XShmGetImage into a shared-memory segment when the server
// offers MIT-SHM and the segment can be attached, else XGetImage through the connection. Used by
// the screen capture and measured by its benchmark.
#pragma once

#include <cstdint>
#include <memory>

#include "morvix/error.h"
#include "morvix/platform/screen_capture.h"

typedef struct _XDisplay Display;

namespace morvix::platform::x11 {

class ImageGrabber {
 public:
  // A grabber for drawables of `depth` on `display`; fails when their pixels are not BGRA in
  // memory.
  static Result<ImageGrabber> create(Display* display, int depth, bool prefer_shm);
  ~ImageGrabber();
  ImageGrabber(ImageGrabber&&) noexcept;
  ImageGrabber& operator=(ImageGrabber&&) noexcept;

  // The w x h pixels at (x, y) of `drawable`. The mapping stays valid until the next grab or the
  // grabber's end. X errors (a drawable that has gone, a rectangle off its edge) come back as
  // errors; they never reach the process-wide handler's log.
  Result<MappedFrame> grab(unsigned long drawable, int x, int y, uint32_t w, uint32_t h);
  bool uses_shm() const;

 private:
  ImageGrabber();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvix::platform::x11
