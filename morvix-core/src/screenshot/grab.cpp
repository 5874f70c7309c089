#include "morvix/screenshot.h"

namespace morvix::screenshot {

namespace {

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

}  // namespace

Result<RgbaImage> grab_screen_rect(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0)
    return fail(std::string(kMsgBadSize) + std::to_string(width) + "x" + std::to_string(height));
  auto img = platform::grab_root_rect(x, y, width, height);
  if (!img) {
    switch (img.error()) {
      case platform::GrabError::no_display:
        return fail(std::string(kMsgNoScreen));
      case platform::GrabError::too_large:
        return fail(std::string(kMsgBuffer));
      case platform::GrabError::read_failed:
        break;
    }
    return fail(std::string(kMsgGrabFailed));
  }
  return to_rgba(std::move(*img));
}

Result<std::vector<uint8_t>> grab_rect_jpeg(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                            uint32_t limit) {
  RgbaImage img = MORVIX_TRY(grab_screen_rect(x, y, width, height));
  return encode_jpeg(img, limit);
}

Result<std::vector<uint8_t>> grab_window_jpeg(platform::WindowId window, uint32_t limit) {
  auto conn = platform::x11::Connection::open();
  if (!conn) return fail(std::string(kMsgNoScreen));
  auto rect = platform::x11_window_rect(conn->get(), window);
  if (!rect) return fail(std::string(kMsgWindowRect), rect.error());
  auto img = platform::grab_window(conn->get(), window);
  if (!img) {
    switch (img.error()) {
      case platform::GrabError::no_display:
        return fail(std::string(kMsgNoScreen));
      case platform::GrabError::too_large:
        return fail(std::string(kMsgBuffer));
      case platform::GrabError::read_failed:
        break;
    }
    return fail(std::string(kMsgWindowGrab));
  }
  return encode_jpeg(to_rgba(std::move(*img)), limit);
}

}  // namespace morvix::screenshot
