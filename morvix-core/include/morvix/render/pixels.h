// The pixel work of the export compositor: background gradient, rounded masks, shadow maps, the box
// blur, and the two-pass resampling of the screen and camera layers onto the canvas.
//
// Buffers are BGRA, 4 bytes per pixel, rows top to bottom without padding. Channels are computed as
// 32-bit floats, clamped to [0, 255] and cut to an integer when stored. The row passes fan out over
// the process-wide thread pool, one row per unit of work; each returns when all its rows are done.
// A pass whose buffers are smaller than its dimensions say leaves out what it cannot reach instead
// of reading or writing past them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "morvix/render/layout.h"

namespace morvix::render {

// A colour as red, green, blue (stored as blue, green, red).
using Rgb = std::array<uint8_t, 3>;

// Coverage of a rounded rectangle, one byte per pixel, w x h, rows top to bottom.
struct Mask {
  uint64_t w = 0;
  uint64_t h = 0;
  std::vector<uint8_t> px;
};

// The row passes run on the processor's vector unit where it has one (the same bytes as the plain
// code); true makes every pass use the plain code, for tests and benchmarks that compare the two.
void force_scalar_pixels(bool on);
// True keeps the vector code to its narrower (SSE4.1) form, so tests reach it on machines with AVX2.
void force_no_avx2_pixels(bool on);
// True keeps it to AVX2 at most, so tests reach that form on machines with AVX-512.
void force_no_avx512_pixels(bool on);

// A channel value as stored: clamped to [0, 255] and cut to an integer; not-a-number stores 0.
uint8_t store_channel(float v);

// The first min(to.size(), from.size()) bytes of `from` into `to`, rows of `row_bytes` at a time.
void copy_rows(std::span<uint8_t> to, std::span<const uint8_t> from, uint64_t row_bytes);

// Canvas columns [first, last) of one row.
struct ColumnRun {
  uint32_t first = 0;
  uint32_t last = 0;
};

// Per canvas row (H of them), the columns where a layer placed at (x0, y0) through `mask` has full
// coverage, so that placing it writes every channel it owns there; an empty run where the row has
// none or its covered columns are not one run.
std::vector<ColumnRun> covered_runs(const Mask& mask, int32_t x0, int32_t y0, uint32_t W, uint32_t H);

// Rows of W pixels from `from` into `to` as copy_rows does, except the columns `skip[r]` of row r.
// Rows without an entry in `skip` are copied whole.
void copy_rows_around(std::span<uint8_t> to, std::span<const uint8_t> from, uint32_t W,
                      std::span<const ColumnRun> skip);

// The vertical gradient from `top` (row 0) to `bottom` (row H - 1), alpha 255.
void fill_gradient_rows(std::span<uint8_t> background, uint32_t W, uint32_t H, Rgb top, Rgb bottom);

// An anti-aliased rounded rectangle of w x h; the radius is limited to half the shorter side.
Mask rounded_mask(uint64_t w, uint64_t h, double radius);
// Fills the w x h bytes of `mask` (all of them, one row per task).
void rounded_mask_rows(std::span<uint8_t> mask, uint64_t w, uint64_t h, double radius);

// W x H shadow strengths (0 to 1) of a layer whose mask lies at (x, y) on the canvas: the mask,
// lowered by `offset` pixels, blurred three times at radius max(1, blur / 2). Runs on the caller's thread.
std::vector<float> shadow_map(uint32_t W, uint32_t H, int32_t x, int32_t y, const Mask& mask, double blur,
                              double offset);

// In place, first along the rows and then along the columns: each value becomes the mean of the
// 2r + 1 values around it, with the outside counting as 0. Runs on the caller's thread.
void box_blur(std::span<float> buffer, uint64_t width, uint64_t height, uint64_t r);

// Darkens the frame where the shadow exceeds 0.002: each colour channel times 1 - s x opacity.
void apply_shadow_rows(std::span<uint8_t> frame, uint32_t W, std::span<const float> shadow, float opacity);

// Horizontal screen pass: source rows band_first to band_last resampled by `taps_x` into the same
// rows of the screen layer buffer (taps_x.size() pixels wide). Blue, green and red only.
void resample_screen_rows(std::span<const uint8_t> source, uint32_t sw, std::span<uint8_t> layer,
                          const TapTable& taps_x, uint64_t band_first, uint64_t band_last);

// The same pass over an I420 source (sw x sh, both even, limited-range BT.601): each row of the band
// is the one FrameDecoder::read would have given, so the layer holds the same bytes.
void resample_screen_rows_i420(std::span<const uint8_t> planes, uint32_t sw, uint32_t sh,
                               std::span<uint8_t> layer, const TapTable& taps_x, uint64_t band_first,
                               uint64_t band_last);

// Vertical screen pass and blend: canvas rows y0 ... y0 + rh - 1 (rh = taps_y.size()) from the
// layer rows `taps_y` reads, through the mask (rw x rh, rw being the layer's width).
void place_screen_rows(std::span<const uint8_t> layer, const TapTable& taps_y, const Mask& mask,
                       std::span<uint8_t> frame, int32_t x0, int32_t y0, uint32_t W, uint32_t H);

// Horizontal camera pass: camera rows crop_y ... into the camera layer buffer, which is
// taps_x.size() pixels wide and as many rows high as it holds.
void resample_camera_rows(std::span<const uint8_t> camera, uint32_t cam_w, uint64_t crop_y,
                          std::span<uint8_t> layer, const TapTable& taps_x);

// Vertical camera pass: canvas rows y ... y + h - 1 (h = taps_y.size()) of the w-wide box at (x, y).
// Through `mask` and blended for overlay and split; `full` writes the camera pixels as they are.
void place_camera_rows(std::span<const uint8_t> layer, uint64_t w, const TapTable& taps_y, const Mask* mask,
                       std::span<uint8_t> frame, int32_t x, int32_t y, uint32_t W, uint32_t H, bool full);

// W x H BGRA (both even) to I420 planes (Y, then U, then V), BT.601 limited range as the recorder
// writes them. Buffers too small or odd sizes leave `out` as it is.
void bgra_to_i420(std::span<const uint8_t> bgra, uint32_t W, uint32_t H, std::span<uint8_t> out);
// Only the rows [first, last) (widened to whole row pairs) of that conversion; the rest of `out` stays.
void bgra_to_i420_rows(std::span<const uint8_t> bgra, uint32_t W, uint32_t H, std::span<uint8_t> out,
                       uint32_t first, uint32_t last);

// W x H BGRA (W even) to 10-bit 4:2:2 planes as ffmpeg's yuv422p10le lays them (Y, then U, then V,
// each sample two bytes little-endian), BT.601 limited range computed at 10 bits, each chroma
// sample from its pixel pair's mean. ProRes takes it as it is, so ffmpeg converts nothing on the
// encoder's input thread. Buffers too small or an odd width leave `out` as it is.
void bgra_to_yuv422p10(std::span<const uint8_t> bgra, uint32_t W, uint32_t H, std::span<uint8_t> out);

// Fixed-point taps over runs of neighbouring samples, for the planes of an I420 picture: output i
// is samples start[i] ... start[i] + k - 1 times the weights w[i * k] ... (units of 2^-14) summed,
// rounded to nearest and held to the plane's code range. Sums of integers: every code path gives
// the same bytes.
struct RunTaps {
  uint32_t k = 0;
  std::vector<uint32_t> start;
  std::vector<int16_t> w;
  // For a horizontal pass, per 64 / k outputs whose runs lie within 64 bytes from the first one's
  // start: where each of their samples lies in those bytes (64 per group; none where they do not).
  std::vector<uint8_t> within;
  std::vector<uint8_t> grouped;  // one per group: `within` holds it
  size_t size() const { return start.size(); }
};

// The screen layer made straight in I420 from an I420 source: Y, U and V each resampled on their
// own, chroma at half size. A canvas chroma sample is the mean of the chroma of its two by two
// pixels, each the resampled chroma of the source as the BGRA path sees it (every source chroma
// sample spread over its two by two pixels); so the rows agree with bgra_to_i420 of the BGRA path
// within its rounding, wherever the source's colours lie inside the RGB cube.
struct I420Screen {
  RunTaps yx;  // rw luma columns, over the source's columns
  RunTaps yy;  // one per canvas row [row_first, row_last), over the luma layer's rows
  RunTaps cx;  // canvas chroma columns [c_first, c_last), over the source's chroma columns
  RunTaps cy;  // one per canvas chroma row [row_first / 2, row_last / 2), over the chroma layers' rows
  uint32_t c_first = 0, c_last = 0;
  uint32_t row_first = 0, row_last = 0;  // even
  uint64_t y_rows = 0;                   // source rows [y_first, y_first + y_rows) the luma layer holds
  uint64_t y_first = 0;
  uint64_t c_rows = 0;  // and source chroma rows [c_rows_first, ...) the chroma layers hold
  uint64_t c_rows_first = 0;
};

// The tables for the canvas rows [row_first, row_last) (even, inside the screen rectangle, which
// lies on the canvas) of the screen tables `taps` over an sw x sh source. False where the taps do
// not fit runs of 4 (luma) and 8 (chroma) samples; the frame then takes the BGRA path.
bool i420_screen_taps(const CanvasLayout& canvas, const ScreenTaps& taps, uint32_t sw, uint32_t sh,
                      uint32_t row_first, uint32_t row_last, I420Screen& out);

// The screen's luma and chroma layers for I420Screen: the luma layer x.size() wide, the chroma
// ones c_last - c_first, each as many rows as the source plane has.
struct I420Layers {
  std::span<uint8_t> y, u, v;
};

// The three layers' rows the tables read, from the sw x sh I420 `src`, in one pass over the pool;
// false (nothing made) where the buffers or tables do not fit.
bool make_i420_screen(const I420Screen& t, std::span<const uint8_t> src, uint32_t sw, uint32_t sh,
                      I420Layers layers);

// The screen's canvas rows [first, last) (even; those of `t` alone) from the layers into the W x H
// I420 `i420`, luma at column x0, chroma at t.c_first; the rest of those rows stays.
void place_i420_screen(const I420Screen& t, I420Layers layers, uint32_t sh, std::span<uint8_t> i420,
                       uint32_t W, uint32_t H, uint64_t x0, uint32_t first, uint32_t last);

// Per canvas chroma row (H / 2 of them), the U and V that bgra_to_i420 gives two by two pixels all
// of the colour of column `x` of `bgra` in their row.
void column_chroma(std::span<const uint8_t> bgra, uint32_t W, uint32_t H, uint32_t x, std::span<uint8_t> u,
                   std::span<uint8_t> v);

// copy_rows_around from `background` with `skip` and place_screen_rows, for the canvas rows
// [first, last) alone.
void place_screen_rows_over(std::span<const uint8_t> layer, const TapTable& taps_y, const Mask& mask,
                            std::span<uint8_t> frame, int32_t x0, int32_t y0, uint32_t W, uint32_t H,
                            std::span<const uint8_t> background, std::span<const ColumnRun> skip,
                            uint32_t first, uint32_t last);

// place_screen_rows for the canvas rows [first, last) alone and, of the mask's columns, only the
// `layer_w` from `column` on, which `layer` holds (a layer of that width made with those taps).
void place_screen_window(std::span<const uint8_t> layer, uint64_t layer_w, const TapTable& taps_y,
                         const Mask& mask, std::span<uint8_t> frame, int32_t x0, int32_t y0, uint32_t W,
                         uint32_t H, uint64_t column, uint32_t first, uint32_t last);

// bgra_to_i420_rows of the rows [first, last) and only the columns [col_first, col_last) (both
// widened to even bounds); the rest of `out` stays.
void bgra_to_i420_box(std::span<const uint8_t> bgra, uint32_t W, uint32_t H, std::span<uint8_t> out,
                      uint32_t first, uint32_t last, uint32_t col_first, uint32_t col_last);

// Makes the layer rows [first, last] (both inclusive, last maybe past the layer's end).
using LayerRows = std::function<void(uint64_t first, uint64_t last)>;

// copy_rows_around from `background` with `skip`, place_screen_rows, and (when `i420` fits the
// frame) bgra_to_i420 of the frame, band by band: the same bytes as the three passes in a row, with
// each band converted while it is still in the cache. With `make_layer_rows` the bands run in order
// on the calling thread, each after the layer rows it reads have been made, and every layer row is
// made by the end.
void place_screen_and_convert(std::span<const uint8_t> layer, const TapTable& taps_y, const Mask& mask,
                              std::span<uint8_t> frame, int32_t x0, int32_t y0, uint32_t W, uint32_t H,
                              std::span<const uint8_t> background, std::span<const ColumnRun> skip,
                              std::span<uint8_t> i420, const LayerRows& make_layer_rows = {});

}  // namespace morvix::render
