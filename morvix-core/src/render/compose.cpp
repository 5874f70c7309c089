#include "render/compose.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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

namespace {

// The background in I420, the rows the screen covers from edge to edge, and the background's half
// of the chroma samples the screen's edges split.
void lay_i420_background(Prepared& p) {
  const CanvasLayout& c = p.canvas;
  const uint32_t W = c.W, H = c.H;
  p.background_i420.assign(size_t{W} * H / 2 * 3, 0);
  bgra_to_i420(p.background, W, H, p.background_i420);
  const int64_t x0 = c.x0, x1 = c.x0 + static_cast<int64_t>(c.rw);
  if (x0 < 0 || x1 > W) return;
  uint32_t first = H, last = 0;
  for (uint32_t r = 0; r < H; ++r)
    if (p.screen_cover[r].first == x0 && p.screen_cover[r].last == x1) {
      first = std::min(first, r);
      last = r + 1;
    }
  for (uint32_t r = first; r < last; ++r)
    if (p.screen_cover[r].first != x0 || p.screen_cover[r].last != x1) return;
  first += first % 2;
  last -= last % 2;
  if (first >= last) return;
  p.interior_first = first;
  p.interior_last = last;
  // An odd edge shares its chroma samples with the background column beside it.
  const int64_t edge_x[2] = {x0 - 1, x1};
  const bool split[2] = {x0 % 2 != 0, x1 % 2 != 0};
  for (int side = 0; side < 2; ++side) {
    if (!split[side]) continue;
    p.edge_u[side].assign(H / 2, 0);
    p.edge_v[side].assign(H / 2, 0);
    column_chroma(p.background, W, H, static_cast<uint32_t>(edge_x[side]), p.edge_u[side], p.edge_v[side]);
  }
}

}  // namespace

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
    lay_i420_background(p);
  }
  if (p.camera && !p.cam.full) {
    p.cam_mask = rounded_mask(p.cam.w, p.cam.h, p.cam.radius);
    p.cam_shadow = shadow_map(W, H, p.cam.x, p.cam.y, p.cam_mask, config.shadow_blur, config.shadow_offset);
  }
  p.cursor_h = 0.0102 * W;
  p.scale = static_cast<double>(p.canvas.rw) / p.sw;
  return p;
}

namespace {

// body(a, b) for each run [a, b) of canvas row pairs whose byte in `pairs` (one per pair) is `made`.
template <class Body>
void each_pair_run(const std::vector<uint8_t>& pairs, uint32_t H, bool made, Body&& body) {
  for (uint32_t r = 0; r < H;) {
    if ((pairs[r / 2] != 0) != made) {
      r += 2;
      continue;
    }
    uint32_t e = r;
    while (e < H && (pairs[e / 2] != 0) == made) e += 2;
    body(r, e);
    r = e;
  }
}

// The rows of `i420` (W x H) the frame does not make on the BGRA frame (the row pairs `bgra_pairs`
// leaves out): the background's, and in the interior rows the screen's planes placed over it.
void compose_i420_rows(const Prepared& p, Scratch& scratch, std::span<uint8_t> i420) {
  const CanvasLayout& c = p.canvas;
  const uint32_t W = c.W, H = c.H, cw = W / 2;
  const I420Screen& t = scratch.i420;
  uint8_t* Y = i420.data();
  uint8_t* U = Y + size_t{W} * H;
  uint8_t* V = U + size_t{cw} * (H / 2);
  const uint8_t* bY = p.background_i420.data();
  const uint8_t* bU = bY + size_t{W} * H;
  const uint8_t* bV = bU + size_t{cw} * (H / 2);
  const uint64_t x0 = static_cast<uint64_t>(c.x0), x1 = x0 + c.rw;
  // Copies the background's rows [a, b) (even) around the columns [from, to) of the luma rows and
  // [cfrom, cto) of the chroma rows.
  auto background = [&](uint32_t a, uint32_t b, uint64_t from, uint64_t to, uint64_t cfrom, uint64_t cto) {
    for (uint32_t r = a; r < b; ++r) {
      std::memcpy(Y + size_t{r} * W, bY + size_t{r} * W, from);
      std::memcpy(Y + size_t{r} * W + to, bY + size_t{r} * W + to, W - to);
    }
    for (uint32_t r = a / 2; r < b / 2; ++r)
      for (auto [o, i] : {std::pair(U, bU), std::pair(V, bV)}) {
        std::memcpy(o + size_t{r} * cw, i + size_t{r} * cw, cfrom);
        std::memcpy(o + size_t{r} * cw + cto, i + size_t{r} * cw + cto, cw - cto);
      }
  };
  auto run = [&](uint32_t a, uint32_t b) {
    const uint32_t ia = std::clamp(a, t.row_first, t.row_last), ib = std::clamp(b, t.row_first, t.row_last);
    if (ia >= ib) {
      background(a, b, W, W, cw, cw);
      return;
    }
    background(a, ia, W, W, cw, cw);
    background(ib, b, W, W, cw, cw);
    background(ia, ib, x0, x1, t.c_first, t.c_last);
    place_i420_screen(t, {scratch.y_layer, scratch.u_layer, scratch.v_layer}, p.sh, i420, W, H, x0, ia, ib);
    // Where the screen's edge splits a chroma sample, the background has its half.
    const uint32_t edge_c[2] = {t.c_first, t.c_last - 1};
    for (int side = 0; side < 2; ++side) {
      if (p.edge_u[side].empty()) continue;
      for (uint32_t r = ia / 2; r < ib / 2; ++r) {
        uint8_t& u = U[size_t{r} * cw + edge_c[side]];
        uint8_t& v = V[size_t{r} * cw + edge_c[side]];
        u = static_cast<uint8_t>((u + p.edge_u[side][r] + 1) / 2);
        v = static_cast<uint8_t>((v + p.edge_v[side][r] + 1) / 2);
      }
    }
  };
  each_pair_run(scratch.bgra_pairs, H, false, run);
}

}  // namespace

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
  // An I420 source makes the rows that are nothing but the screen, and the margins, straight in
  // I420; the BGRA frame then holds only the other rows. A frame tap sees the BGRA frame whole.
  const bool straight = !convert_whole && !config.frame_tap && p.src_format == DecodeFormat::i420_bt601 &&
                        i420.size() >= p.background_i420.size() && !p.background_i420.empty() &&
                        p.interior_first < p.interior_last;
  std::vector<overlay::RowSpan> drawn;
  if (canvas.screen_on) {
    ScreenTaps& taps = scratch.taps;
    if (scratch.taps_focus != focus) {
      screen_taps(canvas, p.sw, p.sh, focus.cx, focus.cy, focus.zoom, config.linear_filter, taps);
      scratch.taps_focus = focus;
      scratch.layer_picture.reset();
      scratch.i420_ok =
          p.interior_first < p.interior_last &&
          i420_screen_taps(canvas, taps, p.sw, p.sh, p.interior_first, p.interior_last, scratch.i420);
    }
    // A still picture at a still zoom (a slow slice, a still screen) has its layers made already.
    if (!picture || scratch.layer_picture != picture) {
      std::fill(scratch.layer_made.begin(), scratch.layer_made.end(), 0);
      scratch.planes_made = false;
    }
    scratch.layer_picture = picture;
    // The layer rows [first, last] not made yet.
    auto make_layer_rows = [&](uint64_t first, uint64_t last) {
      first = std::max<uint64_t>(first, taps.band_first);
      last = std::min<uint64_t>(last, std::min<uint64_t>(taps.band_last, scratch.layer_made.size() - 1));
      for (uint64_t r = first; r <= last && first <= last;) {
        if (scratch.layer_made[r]) {
          ++r;
          continue;
        }
        uint64_t e = r;
        while (e < last && !scratch.layer_made[e + 1]) ++e;
        if (p.src_format == DecodeFormat::i420_bt601)
          resample_screen_rows_i420(src, p.sw, p.sh, scratch.screen_layer, taps.x, r, e);
        else
          resample_screen_rows(src, p.sw, scratch.screen_layer, taps.x, r, e);
        std::fill(scratch.layer_made.begin() + static_cast<int64_t>(r),
                  scratch.layer_made.begin() + static_cast<int64_t>(e) + 1, 1);
        r = e + 1;
      }
    };
    const double s = p.scale * focus.zoom;
    auto map_x = [&](double x) { return canvas.x0 + canvas.rw / 2.0 + (x - focus.cx) * s; };
    auto map_y = [&](double y) { return canvas.y0 + canvas.rh / 2.0 + (y - focus.cy) * s; };
    // The cursor and the ripples: their rows and columns, or drawn.
    struct Box {
      overlay::RowSpan rows, cols;
    };
    std::vector<Box> boxes;
    auto overlays = [&](bool draw) {
      if (!config.draw_cursor) return;
      if (auto at = p.cursor.at(t_src)) {
        if (draw)
          overlay::draw_cursor(frame.data(), frame.size(), W, H, map_x(at->x), map_y(at->y), p.cursor_h);
        else
          boxes.push_back({overlay::cursor_rows(H, map_y(at->y), p.cursor_h),
                           overlay::cursor_cols(W, map_x(at->x), p.cursor_h)});
      }
      for (const timeline::ClickEvent& press : p.presses) {
        const double age = t_src - press.t;
        if (age >= 0 && age <= 0.5) {
          if (draw)
            overlay::draw_ripple(frame.data(), frame.size(), W, H, map_x(press.x), map_y(press.y), age);
          else
            boxes.push_back({overlay::ripple_rows(W, H, map_y(press.y), age),
                             overlay::ripple_cols(W, map_x(press.x), age)});
        }
      }
    };
    overlays(false);
    for (const Box& b : boxes) drawn.push_back(b.rows);
    if (straight && scratch.i420_ok) {
      const int64_t y0 = canvas.y0, y1 = y0 + static_cast<int64_t>(canvas.rh);
      const int64_t x0 = canvas.x0, x1 = x0 + static_cast<int64_t>(canvas.rw);
      // The layer rows the canvas rows [a, b) read.
      auto layer_rows_for = [&](int64_t a, int64_t b, auto&& make) {
        a = std::max(a, y0) - y0;
        b = std::min(b, y1) - y0;
        if (a < b) make(taps.y[a].idx[0], taps.y[b - 1].idx[3]);
      };
      // The row pairs made whole on the BGRA frame: the screen's rows that are not its interior.
      std::vector<uint8_t>& pairs = scratch.bgra_pairs;
      pairs.assign(H / 2, 0);
      for (int64_t r = std::max<int64_t>(y0, 0); r < std::min<int64_t>(y1, H); ++r)
        if (r < p.interior_first || r >= p.interior_last) pairs[r / 2] = 1;
      auto each_run = [&](auto&& body) { each_pair_run(pairs, H, true, body); };
      each_run([&](uint32_t a, uint32_t b) {
        layer_rows_for(a, b, make_layer_rows);
        place_screen_rows_over(scratch.screen_layer, taps.y, p.screen_mask, frame, canvas.x0, canvas.y0, W, H,
                               p.background, p.screen_cover, a, b);
      });
      if (!scratch.planes_made)
        scratch.planes_made = make_i420_screen(scratch.i420, src, p.sw, p.sh,
                                               {scratch.y_layer, scratch.u_layer, scratch.v_layer});
      compose_i420_rows(p, scratch, i420);
      // Under the cursor and each ripple, the frame is made on the BGRA frame again, in a box of
      // even bounds, drawn on and converted.
      const uint64_t row_bytes = uint64_t{W} * 4;
      for (Box& b : boxes) {
        b.rows = {b.rows.first & ~1u, std::min(b.rows.last + (b.rows.last & 1u), H)};
        b.cols = {b.cols.first & ~1u, std::min(b.cols.last + (b.cols.last & 1u), W)};
        if (b.rows.first >= b.rows.last || b.cols.first >= b.cols.last) continue;
        for (uint32_t r = b.rows.first; r < b.rows.last; ++r)
          std::memcpy(frame.data() + r * row_bytes + b.cols.first * 4,
                      p.background.data() + r * row_bytes + b.cols.first * 4,
                      (b.cols.last - b.cols.first) * 4);
        const int64_t la = std::max<int64_t>(b.cols.first, x0) - x0,
                      lb = std::min<int64_t>(b.cols.last, x1) - x0;
        if (la >= lb) continue;
        scratch.window_taps.assign(taps.x.begin() + la, taps.x.begin() + lb);
        const uint64_t lw = static_cast<uint64_t>(lb - la);
        if (scratch.window_layer.size() < lw * p.sh * 4) scratch.window_layer.resize(lw * p.sh * 4);
        layer_rows_for(b.rows.first, b.rows.last, [&](uint64_t first, uint64_t last) {
          resample_screen_rows_i420(src, p.sw, p.sh, scratch.window_layer, scratch.window_taps, first, last);
        });
        place_screen_window(std::span(scratch.window_layer).first(lw * p.sh * 4), lw, taps.y, p.screen_mask,
                            frame, canvas.x0, canvas.y0, W, H, static_cast<uint64_t>(la), b.rows.first,
                            b.rows.last);
      }
      overlays(true);
      each_run([&](uint32_t a, uint32_t b) { bgra_to_i420_rows(frame, W, H, i420, a, b); });
      for (const Box& b : boxes)
        bgra_to_i420_box(frame, W, H, i420, b.rows.first, b.rows.last, b.cols.first, b.cols.last);
      return;
    }
    // On one thread the layer is made band by band as the bands are placed; the pool makes it whole
    // first.
    const bool alone = tbb::this_task_arena::max_concurrency() == 1;
    if (!alone) make_layer_rows(0, std::numeric_limits<uint64_t>::max());
    place_screen_and_convert(scratch.screen_layer, taps.y, p.screen_mask, frame, canvas.x0, canvas.y0, W, H,
                             p.background, p.screen_cover, convert_whole ? std::span<uint8_t>() : i420,
                             alone ? LayerRows(make_layer_rows) : LayerRows());
    overlays(true);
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
