/*
 * Turns screen content into opaque RGBA pixels or JPEG bytes. A rectangle goes from the platform
 * backend through the channel swap and then, for JPEG, to the encoder; a window takes the same
 * path but starts from the backend's stills grabber. Backend failures become message texts in one
 * shared helper.
 */
#include "morvix/platform/backend.h"
#include "morvix/screenshot.h"

namespace morvix::screenshot {

namespace {

// Takes over the pixel buffer and converts it in place, without a second copy: bytes 10, 20, 30, 0
// become 30, 20, 10, 255. Trailing bytes short of a full pixel stay untouched.
RgbaImage to_rgba(platform::BgraImage&& img) {
  RgbaImage out;
  out.width = img.width;
  out.height = img.height;
  out.pixels = std::move(img.pixels);
  for (size_t i = 0; i + 3 < out.pixels.size(); i += 4) {
    std::swap(out.pixels[i], out.pixels[i + 2]);
    out.pixels[i + 3] = 255;
  }
  return out;
}

// `read_failed` names the step that failed; the other errors have texts of their own.
std::unexpected<Error> grab_failed(platform::GrabError error, std::string_view read_failed) {
  switch (error) {
    case platform::GrabError::no_display:
      return fail(std::string(kMsgNoScreen));
    case platform::GrabError::too_large:
      return fail(std::string(kMsgBuffer));
    case platform::GrabError::read_failed:
      break;
  }
  return fail(std::string(read_failed));
}

}  // namespace

Result<RgbaImage> grab_screen_rect(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0)
    return fail(std::string(kMsgBadSize) + std::to_string(width) + "x" + std::to_string(height));
  auto img = platform::backend().grab_rect(x, y, width, height);
  if (!img) return grab_failed(img.error(), kMsgGrabFailed);
  return to_rgba(std::move(*img));
}

Result<std::vector<uint8_t>> grab_rect_jpeg(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                            uint32_t limit) {
  RgbaImage img = MORVIX_TRY(grab_screen_rect(x, y, width, height));
  return encode_jpeg(img, limit);
}

Result<std::vector<uint8_t>> grab_window_jpeg(platform::WindowId window, uint32_t limit) {
  auto grabber = platform::backend().stills();
  if (!grabber) return fail(std::string(kMsgNoScreen));
  // The rectangle itself is dropped; the lookup matters for its failure, which carries its own
  // message.
  MORVIX_TRY_CTX((*grabber)->window_rect(window), kMsgWindowRect);
  auto img = (*grabber)->window(window);
  if (!img) return grab_failed(img.error(), kMsgWindowGrab);
  return encode_jpeg(to_rgba(std::move(*img)), limit);
}

}  // namespace morvix::screenshot
