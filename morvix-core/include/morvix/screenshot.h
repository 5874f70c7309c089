// Stills: a desktop rectangle or a window as RGBA, scaled to a width limit and encoded as JPEG.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "morvix/error.h"
#include "morvix/messages.h"
#include "morvix/platform/windows.h"

namespace morvix::screenshot {

inline constexpr std::string_view kMsgBadSize = "截图尺寸无效：";  // + "{w}x{h}"
inline constexpr std::string_view kMsgNoScreen = "连接 X 服务器失败";
inline constexpr std::string_view kMsgGrabFailed = "XShmGetImage/XGetImage 失败";
inline constexpr std::string_view kMsgBuffer = "构造图像缓冲失败";
inline constexpr std::string_view kMsgWindowRect = msg::kWindowRect;
inline constexpr std::string_view kMsgWindowGrab = "XCompositeNameWindowPixmap/XGetImage 失败";
inline constexpr std::string_view kMsgJpeg = "JPEG 编码失败";

// Rows top to bottom, each pixel R, G, B, A (A always 255 from a grab).
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

Result<RgbaImage> grab_screen_rect(int32_t x, int32_t y, uint32_t width, uint32_t height);
Result<std::vector<uint8_t>> grab_window_jpeg(platform::WindowId window, uint32_t limit);
Result<std::vector<uint8_t>> grab_rect_jpeg(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                            uint32_t limit);
Result<std::vector<uint8_t>> encode_jpeg(const RgbaImage& image, uint32_t limit);

// The size a still of width × height is encoded at: at most `limit` wide, the height in proportion.
std::pair<uint32_t, uint32_t> scaled_size(uint32_t width, uint32_t height, uint32_t limit);
// Triangle-filter resampling of interleaved 8-bit pixels (`channels` per pixel), vertical pass first.
std::vector<uint8_t> resize_triangle(const uint8_t* pixels, uint32_t width, uint32_t height,
                                     uint32_t channels, uint32_t new_width, uint32_t new_height);

}  // namespace morvix::screenshot
