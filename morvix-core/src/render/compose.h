// The export's picture for one instant: what stays fixed for a whole render (canvas, masks, the
// background with the screen's shadow laid, tracks) and the passes that make each frame from it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "morvix/error.h"
#include "morvix/overlay.h"
#include "morvix/render/decode.h"
#include "morvix/render/export.h"
#include "morvix/render/layout.h"
#include "morvix/render/pixels.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/slices.h"
#include "morvix/timeline/zoom.h"

namespace morvix::render {

// Everything of one render that stays fixed from frame to frame.
struct Prepared {
  uint32_t sw = 0, sh = 0;  // source frame, even
  // How the source frames handed to compose_frame are laid out: BGRA, or the decoder's I420 planes.
  DecodeFormat src_format = DecodeFormat::bgra;
  uint32_t fps = 1;
  double frame_dt = 1.0;
  timeline::CameraTrack zoom_track;
  overlay::CursorTrack cursor;
  std::vector<timeline::ClickEvent> presses;
  std::vector<timeline::MappedSlice> slices;
  // The source length the events document implies (+infinity without cursor samples).
  double events_seconds = std::numeric_limits<double>::infinity();
  // Output time from which the slice shown has no end (a take without cursor samples): there the
  // end of the source ends the render.
  double unbounded_from = std::numeric_limits<double>::infinity();
  const RenderCamera* camera = nullptr;
  CanvasLayout canvas;
  CamGeom cam;
  std::vector<uint8_t> background;  // with the screen's shadow already laid
  Mask screen_mask;
  // Per canvas row, the columns the screen covers in full: every frame writes them over, so the
  // background is not copied there.
  std::vector<ColumnRun> screen_cover;
  // The background in I420, for the frames made in I420 straight from an I420 source: the canvas
  // rows [interior_first, interior_last) (even) are the screen's from edge to edge, and where the
  // screen's edge splits a chroma sample, edge_u and edge_v (left, right; one per chroma row) hold
  // the background's half of it.
  std::vector<uint8_t> background_i420;
  uint32_t interior_first = 0, interior_last = 0;
  std::array<std::vector<uint8_t>, 2> edge_u, edge_v;
  Mask cam_mask;
  std::vector<float> cam_shadow;
  double cursor_h = 0.0;
  double scale = 1.0;  // canvas pixels per source pixel at zoom 1
};

// Lays `slices` out over a source of `source_seconds` (may be +infinity).
void lay_slices(Prepared& p, std::span<const timeline::EditSlice> slices, double source_seconds);

// Reads the events document and lays out everything the frames share; the camera is dropped,
// with a warning, when it has no picture size.
Result<Prepared> prepare(const std::filesystem::path& events, const RenderConfig& config);

// The per-frame working buffers, allocated once per render.
struct Scratch {
  std::vector<uint8_t> screen_layer;
  std::vector<uint8_t> cam_layer;
  ScreenTaps taps;
  std::optional<timeline::Focus> taps_focus;  // what `taps` were made for: a still zoom keeps them
  // The source picture the screen layer holds, made with the taps in place; none when unknown.
  std::optional<uint64_t> layer_picture;
  // Which rows of the screen layer hold that picture (one byte per source row).
  std::vector<uint8_t> layer_made;
  // The screen's planes made straight in I420 (when `i420_ok`), and whether they hold the picture.
  I420Screen i420;
  bool i420_ok = false;
  bool planes_made = false;
  std::vector<uint8_t> y_layer, u_layer, v_layer;
  std::vector<uint8_t> bgra_pairs;  // per canvas row pair: made on the BGRA frame
  TapTable window_taps;             // the columns of the screen layer under the cursor or a ripple
  std::vector<uint8_t> window_layer;

  explicit Scratch(const Prepared& p) {
    if (p.canvas.screen_on) {
      screen_layer.assign(size_t{p.canvas.rw} * p.sh * 4, 0);
      layer_made.assign(p.sh, 0);
      y_layer.assign(size_t{p.canvas.rw} * p.sh, 0);
      u_layer.assign((size_t{p.canvas.rw} / 2 + 1) * (p.sh / 2), 0);
      v_layer.assign(u_layer.size(), 0);
    }
    if (p.camera) cam_layer.assign(size_t{p.cam.w} * p.cam.crop_h * 4, 0);
  }
};

// One output frame showing source time `t_src` from the source frame `src` (laid out as
// p.src_format says): `cam` is the camera frame in place, if any (BGRA). `frame` holds the background or an
// earlier frame of the same `p`: the columns the screen covers in full keep what is there until the screen is
// placed over them. `picture` numbers the source pictures (equal numbers, equal pixels): the screen layer
// made for the one before is kept when it is the same picture at the same zoom. Without it every frame makes
// its layer anew. A non-empty `i420` (W x H x 3/2 bytes) gets the frame's bgra_to_i420, made as the
// frame is composed; from an I420 source without a camera or a frame tap, the rows the screen covers from
// edge to edge are made straight in I420 instead (within rounding of that conversion), and `frame` then
// holds the picture only in the other rows and under the cursor and the ripples.
void compose_frame(const Prepared& p, const RenderConfig& config, double t_src, std::span<const uint8_t> src,
                   std::optional<std::span<const uint8_t>> cam, Scratch& scratch, std::vector<uint8_t>& frame,
                   std::optional<uint64_t> picture = std::nullopt, std::span<uint8_t> i420 = {});

}  // namespace morvix::render
