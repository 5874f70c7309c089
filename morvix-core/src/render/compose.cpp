#include "render/compose.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/common/warn.h"

namespace morvix::render {

void lay_slices(Prepared& p, std::span<const timeline::EditSlice> slices, double source_seconds) {
  p.slices = timeline::normalize_slices(slices, source_seconds);
  p.unbounded_from = std::numeric_limits<double>::infinity();
  // Each slice starts on the output line where the one before ended, so the first endless one
  // is shown from its output start on.
  for (const auto& s : p.slices) {
    if (std::isinf(s.end)) {
      p.unbounded_from = s.out_start;
      break;
    }
  }
}

Result<Prepared> prepare(const std::filesystem::path& events, const RenderConfig& config) {
  auto bytes = read_file(events);
  if (!bytes) return fail(fill_placeholders(render_msg::kReadEvents, {bytes.error().message()}));
  auto parsed = timeline::read_events_doc(*bytes);
  if (!parsed) return fail(std::string(render_msg::kParseEvents), std::move(parsed.error()));
  const timeline::EventsDoc& doc = *parsed;
  if (doc.frame.width == 0 || doc.frame.height == 0)
    return fail(fill_placeholders(render_msg::kBadFrame,
                                  {std::to_string(doc.frame.width), std::to_string(doc.frame.height)}));
  Prepared p;
  p.sw = doc.frame.width & ~1u;
  p.sh = doc.frame.height & ~1u;
  // A one-pixel-wide recording has no even size left; ffmpeg could not have recorded it either.
  if (p.sw == 0 || p.sh == 0)
    return fail(fill_placeholders(render_msg::kBadFrame,
                                  {std::to_string(doc.frame.width), std::to_string(doc.frame.height)}));
  // A rate of 0 would make every frame last for ever.
  p.fps = std::max<uint32_t>(config.fps, 1);
  p.frame_dt = 1.0 / p.fps;

  p.zoom_track = timeline::CameraTrack::from_clicks(doc);
  p.cursor = overlay::CursorTrack(doc.samples);
  for (const auto& c : doc.clicks)
    if (c.down) p.presses.push_back(c);

  p.events_seconds =
      doc.samples.empty() ? std::numeric_limits<double>::infinity() : doc.samples.back().t + 0.5;
  lay_slices(p, config.slices, p.events_seconds);

  // A camera without a picture size cannot be read frame by frame: the export goes on without it.
  p.camera = config.camera ? &*config.camera : nullptr;
  if (p.camera && (p.camera->meta.width == 0 || p.camera->meta.height == 0)) {
    warn(fill_placeholders(render_msg::kCameraSize,
                           {std::to_string(p.camera->meta.width), std::to_string(p.camera->meta.height)}));
    p.camera = nullptr;
  }

  p.canvas = canvas_layout(config.canvas_w, config.canvas_h, config.padding, p.sw, p.sh,
                           p.camera ? std::optional<CamLayout>(p.camera->layout) : std::nullopt);
  const uint32_t W = p.canvas.W;
  const uint32_t H = p.canvas.H;
  if (p.camera)
    p.cam = build_cam_geom(p.canvas, p.camera->meta.width, p.camera->meta.height, p.camera->layout,
                           config.linear_filter);

  p.background.assign(size_t{W} * H * 4, 0);
  fill_gradient_rows(p.background, W, H, config.bg_top, config.bg_bottom);
  if (p.canvas.screen_on) {
    p.screen_mask = rounded_mask(p.canvas.rw, p.canvas.rh, config.radius);
    p.screen_cover = covered_runs(p.screen_mask, p.canvas.x0, p.canvas.y0, W, H);
    // The screen's shadow falls on the background alone, so it is laid once, not every frame.
    apply_shadow_rows(
        p.background, W,
        shadow_map(W, H, p.canvas.x0, p.canvas.y0, p.screen_mask, config.shadow_blur, config.shadow_offset),
        config.shadow_opacity);
  }
  if (p.camera && !p.cam.full) {
    p.cam_mask = rounded_mask(p.cam.w, p.cam.h, p.cam.radius);
    p.cam_shadow = shadow_map(W, H, p.cam.x, p.cam.y, p.cam_mask, config.shadow_blur, config.shadow_offset);
  }
  p.cursor_h = 0.0102 * W;
  p.scale = static_cast<double>(p.canvas.rw) / p.sw;
  return p;
}

// One output frame showing source time `t_src`: `cam` is the camera frame in place, if any.
void compose_frame(const Prepared& p, const RenderConfig& config, double t_src, std::span<const uint8_t> src,
                   std::optional<std::span<const uint8_t>> cam, Scratch& scratch, std::vector<uint8_t>& frame,
                   std::optional<uint64_t> picture, std::span<uint8_t> i420) {
  const CanvasLayout& canvas = p.canvas;
  const uint32_t W = canvas.W;
  const uint32_t H = canvas.H;
  timeline::Focus focus{p.sw / 2.0, p.sh / 2.0, 1.0};
  if (!config.no_zoom) focus = p.zoom_track.eval(t_src);
  // Converted with the screen's rows, and where the cursor and the ripples were drawn after them;
  // a camera goes over the frame at the end, which is then converted whole.
  const bool convert_whole = !i420.empty() && (cam || !canvas.screen_on);
  std::vector<overlay::RowSpan> drawn;
  if (canvas.screen_on) {
    ScreenTaps& taps = scratch.taps;
    if (scratch.taps_focus != focus) {
      screen_taps(canvas, p.sw, p.sh, focus.cx, focus.cy, focus.zoom, config.linear_filter, taps);
      scratch.taps_focus = focus;
      scratch.layer_picture.reset();
    }
    auto make_layer_rows = [&](uint64_t first, uint64_t last) {
      first = std::max<uint64_t>(first, taps.band_first);
      last = std::min<uint64_t>(last, taps.band_last);
      if (first > last) return;
      if (p.src_format == DecodeFormat::i420_bt601)
        resample_screen_rows_i420(src, p.sw, p.sh, scratch.screen_layer, taps.x, first, last);
      else
        resample_screen_rows(src, p.sw, scratch.screen_layer, taps.x, first, last);
    };
    // A still picture at a still zoom (a slow slice, a still screen) has its layer made already.
    const bool make_layer = !picture || scratch.layer_picture != picture;
    // On one thread the layer is made band by band as the bands are placed; the pool makes it whole
    // first.
    const bool alone = tbb::this_task_arena::max_concurrency() == 1;
    if (make_layer && !alone) make_layer_rows(0, std::numeric_limits<uint64_t>::max());
    place_screen_and_convert(scratch.screen_layer, taps.y, p.screen_mask, frame, canvas.x0, canvas.y0, W, H,
                             p.background, p.screen_cover, convert_whole ? std::span<uint8_t>() : i420,
                             make_layer && alone ? LayerRows(make_layer_rows) : LayerRows());
    if (make_layer) scratch.layer_picture = picture;
    if (config.draw_cursor) {
      const double s = p.scale * focus.zoom;
      auto map_x = [&](double x) { return canvas.x0 + canvas.rw / 2.0 + (x - focus.cx) * s; };
      auto map_y = [&](double y) { return canvas.y0 + canvas.rh / 2.0 + (y - focus.cy) * s; };
      if (auto at = p.cursor.at(t_src)) {
        overlay::draw_cursor(frame.data(), frame.size(), W, H, map_x(at->x), map_y(at->y), p.cursor_h);
        drawn.push_back(overlay::cursor_rows(H, map_y(at->y), p.cursor_h));
      }
      for (const timeline::ClickEvent& press : p.presses) {
        const double age = t_src - press.t;
        if (age >= 0 && age <= 0.5) {
          overlay::draw_ripple(frame.data(), frame.size(), W, H, map_x(press.x), map_y(press.y), age);
          drawn.push_back(overlay::ripple_rows(W, H, map_y(press.y), age));
        }
      }
    }
  } else {
    copy_rows_around(frame, p.background, W, p.screen_cover);
  }
  if (cam) {
    const CamGeom& g = p.cam;
    if (!g.full) apply_shadow_rows(frame, W, p.cam_shadow, config.shadow_opacity);
    resample_camera_rows(*cam, p.camera->meta.width, g.crop_y, scratch.cam_layer, g.taps_x);
    place_camera_rows(scratch.cam_layer, g.w, g.taps_y, g.full ? nullptr : &p.cam_mask, frame, g.x, g.y, W, H,
                      g.full);
  }
  if (convert_whole) {
    bgra_to_i420(frame, W, H, i420);
  } else if (!i420.empty()) {
    for (const overlay::RowSpan& rows : drawn) bgra_to_i420_rows(frame, W, H, i420, rows.first, rows.last);
  }
}

}  // namespace morvix::render
