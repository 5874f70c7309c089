/*
 * Turns a take's events document, its camera side files and a proxy path into one compact JSON
 * text. The data is first gathered into a PreviewInfo, which copies the frame size, derives
 * keyframes, thins the cursor samples and filters the clicks, and is then serialised in a separate
 * step. A caller that uses the two steps itself can fill in further fields, such as the proxy URL,
 * in between.
 */
#include "morvix/timeline/preview.h"

#include <algorithm>
#include <system_error>

#include "morvix/common/text.h"
#include "morvix/json/writer.h"
#include "morvix/timeline/camera_meta.h"
#include "morvix/timeline/take_folder.h"

namespace morvix::timeline {
namespace {

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// Needs both the metadata and the video file; with either one absent the take has no camera.
std::optional<PreviewCamera> load_camera(const std::filesystem::path& source) {
  // Any failure to load only means there is no camera to show: no message, no error.
  auto meta = CameraMeta::load(take::camera_meta_path(source));
  if (!meta) return std::nullopt;
  const std::filesystem::path video = take::camera_video_path(source);
  // The error_code form does not throw: a failed lookup reads as false and ends in no camera.
  std::error_code ec;
  if (!std::filesystem::exists(video, ec)) return std::nullopt;
  return PreviewCamera{path_text(video),        meta->width, meta->height, meta->offset,
                       std::move(meta->pauses), {}};
}

void write_point(json::JsonWriter& w, const PreviewPoint& p) {
  w.begin_array().value(p.t).value(p.x).value(p.y).end_array();
}

void write_rgb(json::JsonWriter& w, const std::array<uint32_t, 3>& c) {
  w.begin_array().value(c[0]).value(c[1]).value(c[2]).end_array();
}

}  // namespace

PreviewInfo build_preview_info(const std::filesystem::path& source, const EventsDoc& doc,
                               const std::filesystem::path& proxy) {
  PreviewInfo info;
  info.proxy_path = path_text(proxy);
  info.src_width = doc.frame.width;
  info.src_height = doc.frame.height;
  info.keyframes = CameraTrack::from_clicks(doc).keyframes;

  const size_t n = doc.samples.size();
  if (n > 0) {
    // The length comes from the last sample, raised to the minimum for very short takes. Without
    // samples the field keeps its default.
    info.duration = std::max(doc.samples.back().t, kPreviewMinDuration);
    // A short take divides to 0, which is raised to 1 because the loop below would not advance
    // otherwise.
    const size_t stride = std::max<size_t>(n / kPreviewCursorDivisor, 1);
    // Rounded up to the exact point count: 10 samples at stride 3 give (10 + 2) / 3 = 4, for
    // indices 0, 3, 6 and 9.
    info.cursor.reserve((n + stride - 1) / stride);
    for (size_t i = 0; i < n; i += stride) {
      const CursorPoint& s = doc.samples[i];
      info.cursor.push_back({s.t, static_cast<double>(s.x), static_cast<double>(s.y)});
    }
  }
  for (const ClickEvent& c : doc.clicks) {
    // Releases and other buttons are left out, so one left click gives one point.
    if (c.down && c.button == "left")
      info.clicks.push_back({c.t, static_cast<double>(c.x), static_cast<double>(c.y)});
  }
  info.camera = load_camera(source);
  return info;
}

std::string preview_json(const PreviewInfo& info) {
  json::JsonWriter w(json::Layout::compact);
  // Only an estimate to save reallocations; longer output still fits because the buffer grows.
  w.reserve(256 + 48 * (info.keyframes.size() + info.cursor.size() + info.clicks.size()));
  w.begin_object();
  w.member("proxy_path", info.proxy_path);
  // An empty URL or a false pending flag is expressed by the key's absence.
  if (!info.proxy_url.empty()) w.member("proxy_url", info.proxy_url);
  if (info.proxy_pending) w.member("proxy_pending", true);
  w.member("src_width", info.src_width);
  w.member("src_height", info.src_height);
  w.member("duration", info.duration);
  w.member("canvas_w", info.canvas_w);
  w.member("canvas_h", info.canvas_h);
  w.member("padding", info.padding);
  w.member("radius", info.radius);
  w.key("bg_top");
  write_rgb(w, info.bg_top);
  w.key("bg_bottom");
  write_rgb(w, info.bg_bottom);
  w.key("keyframes").begin_array();
  for (const Keyframe& k : info.keyframes)
    w.begin_array().value(k.t).value(k.cx).value(k.cy).value(k.zoom).end_array();
  w.end_array();
  w.key("cursor").begin_array();
  for (const PreviewPoint& p : info.cursor) write_point(w, p);
  w.end_array();
  w.key("clicks").begin_array();
  for (const PreviewPoint& p : info.clicks) write_point(w, p);
  w.end_array();
  // Unlike the optional URL, this key is written in either case, with null for no camera.
  w.key("camera");
  if (!info.camera) {
    w.null();
  } else {
    const PreviewCamera& c = *info.camera;
    w.begin_object();
    w.member("path", c.path);
    if (!c.url.empty()) w.member("url", c.url);
    w.member("width", c.width);
    w.member("height", c.height);
    w.member("offset", c.offset);
    w.key("pauses").begin_array();
    for (const auto& [at, length] : c.pauses) w.begin_array().value(at).value(length).end_array();
    w.end_array();
    w.end_object();
  }
  w.end_object();
  return w.take();
}

std::string describe_preview(const std::filesystem::path& source, const EventsDoc& doc,
                             const std::filesystem::path& proxy) {
  return preview_json(build_preview_info(source, doc, proxy));
}

}  // namespace morvix::timeline
