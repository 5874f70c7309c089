// The preview description: everything the editor page draws a take from, sent as one compact
// JSON object. The page evaluates the same keyframes, clicks and camera times as the export.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvix/timeline/events.h"
#include "morvix/timeline/zoom.h"

namespace morvix::timeline {

inline constexpr uint32_t kPreviewCanvasW = 2560;
inline constexpr uint32_t kPreviewCanvasH = 1440;
inline constexpr double kPreviewPadding = 0.03;  // share of the canvas width
inline constexpr double kPreviewRadius = 16.0;   // canvas pixels
inline constexpr std::array<uint32_t, 3> kPreviewBgTop = {11, 18, 32};
inline constexpr std::array<uint32_t, 3> kPreviewBgBottom = {27, 39, 64};
inline constexpr double kPreviewMinDuration = 0.1;
// The page gets at most 7999 cursor points: every stride-th sample, stride = max(n / 4000, 1).
inline constexpr size_t kPreviewCursorDivisor = 4000;

// [t, x, y] of a cursor sample or a press; positions are sent as floats.
struct PreviewPoint {
  double t = 0.0;
  double x = 0.0;
  double y = 0.0;
  bool operator==(const PreviewPoint&) const = default;
};

struct PreviewCamera {
  std::string path;  // capture.camera.mp4, as UTF-8
  uint32_t width = 0;
  uint32_t height = 0;
  double offset = 0.0;
  std::vector<std::pair<double, double>> pauses;
  std::string url;  // where the page streams the video from; sent after `path` when set
  bool operator==(const PreviewCamera&) const = default;
};

// Members in the order they are sent.
struct PreviewInfo {
  std::string proxy_path;
  uint32_t src_width = 0;
  uint32_t src_height = 0;
  double duration = kPreviewMinDuration;
  uint32_t canvas_w = kPreviewCanvasW;
  uint32_t canvas_h = kPreviewCanvasH;
  double padding = kPreviewPadding;
  double radius = kPreviewRadius;
  std::array<uint32_t, 3> bg_top = kPreviewBgTop;
  std::array<uint32_t, 3> bg_bottom = kPreviewBgBottom;
  std::vector<Keyframe> keyframes;
  std::vector<PreviewPoint> cursor;
  std::vector<PreviewPoint> clicks;  // left-button presses only
  std::optional<PreviewCamera> camera;
  std::string proxy_url;  // where the page streams the proxy from; sent after `proxy_path` when set
  // The take itself stands in for a proxy that is still being made (`proxy_path` is the take's
  // screen video); sent after `proxy_url`, only when true.
  bool proxy_pending = false;
  bool operator==(const PreviewInfo&) const = default;
};

// Builds the description of the take `source` (its capture.mp4) from its parsed events document;
// `proxy` is the proxy video (take::preview_path of the source). Never fails: a
// camera whose metadata does not load, or whose video is missing, is simply left out.
PreviewInfo build_preview_info(const std::filesystem::path& source, const EventsDoc& doc,
                               const std::filesystem::path& proxy);

// The compact JSON answer, members in order.
std::string preview_json(const PreviewInfo& info);

// build_preview_info then preview_json: the answer of prepare_preview.
std::string describe_preview(const std::filesystem::path& source, const EventsDoc& doc,
                             const std::filesystem::path& proxy);

}  // namespace morvix::timeline
