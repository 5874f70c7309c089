/*
 * Checks the layout arithmetic of a render against numbers worked out by hand, without decoding or
 * drawing a picture. The tests follow the calculation's own order: a canvas layout places the
 * screen layer, the camera box and its crop are built from that layout, and tap tables then say
 * which four source pixels, with which weights, make up each output column or row. The last two
 * tables test the parts the tap tables rest on, the weights for a fraction and the clamped indices
 * for a position. Sizes are mostly compared exactly, so a change in rounding order or direction
 * shows up as a failure of one pixel.
 */
#include "morvix/render/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace morvix::render {
namespace {

// Rows are filled by position, so a new field or a changed order shifts the values of every row
// below. The name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores and refuses duplicates.
struct CanvasCase {
  std::string name;
  uint32_t canvas_w, canvas_h;
  uint32_t sw, sh;
  std::optional<CamLayout> camera;
  // Compared as a whole. In the rows it reads: canvas size, padding, a flag that is false for the
  // full camera layout, a flag that is true for split, then the screen layer's width, height, left
  // and top.
  CanvasLayout want;
};
// GoogleTest finds this overload by the argument's type and prints the case's name on a failure;
// without it the struct would be dumped as raw bytes.
void PrintTo(const CanvasCase& c, std::ostream* os) { *os << c.name; }

class CanvasLayoutTable : public ::testing::TestWithParam<CanvasCase> {};

TEST_P(CanvasLayoutTable, PlacesTheScreenLayer) {
  const CanvasCase& c = GetParam();
  EXPECT_EQ(canvas_layout(c.canvas_w, c.canvas_h, 0.03, c.sw, c.sh, c.camera), c.want);
}

// The first row, traced: the padding is 0.03 * 2560 = 76.8, so 77; the height left is 1440 - 2 *
// 77 = 1286, which limits the fit; the width is 1286 * 1920 / 1080 = 2286.2, so 2286; the left
// edge is (2560 - 2286) / 2 = 137. In portrait the width limits instead: 1080 - 2 * 32 = 1016
// wide, 571.5 high, rounded to 572. Sizes round to nearest while corners round down.
INSTANTIATE_TEST_SUITE_P(
    Table, CanvasLayoutTable,
    ::testing::Values(
        CanvasCase{"landscape_1440",
                   2560,
                   1440,
                   1920,
                   1080,
                   std::nullopt,
                   {2560, 1440, 77, true, false, 2286, 1286, 137, 77}},
        // (1280 - 1145) / 2 = 67.5 goes down to 67.
        CanvasCase{"landscape_720",
                   1280,
                   720,
                   1920,
                   1080,
                   std::nullopt,
                   {1280, 720, 38, true, false, 1145, 644, 67, 38}},
        CanvasCase{"portrait",
                   1080,
                   1920,
                   1920,
                   1080,
                   std::nullopt,
                   {1080, 1920, 32, true, false, 1016, 572, 32, 674}},
        CanvasCase{"overlay_is_centred",
                   2560,
                   1440,
                   1920,
                   1080,
                   CamLayout::overlay,
                   {2560, 1440, 77, true, false, 2286, 1286, 137, 77}},
        // Available width 1164.5: the half rounds away from zero.
        CanvasCase{"split",
                   2560,
                   1440,
                   1920,
                   1080,
                   CamLayout::split,
                   {2560, 1440, 77, true, true, 1165, 655, 77, 392}},
        CanvasCase{"full_has_no_screen",
                   2560,
                   1440,
                   1920,
                   1080,
                   CamLayout::full,
                   {2560, 1440, 77, false, false, 2286, 1286, 137, 77}},
        CanvasCase{"odd_canvas_shrinks",
                   1081,
                   721,
                   1920,
                   1080,
                   std::nullopt,
                   {1080, 720, 32, true, false, 1016, 572, 32, 74}},
        // No source at all: the fit is not a number, the layer keeps its floor of 2 x 2.
        CanvasCase{
            "empty_source", 2560, 1440, 0, 0, std::nullopt, {2560, 1440, 77, true, false, 2, 2, 1279, 719}},
        CanvasCase{"zero_width_source",
                   2560,
                   1440,
                   0,
                   1080,
                   std::nullopt,
                   {2560, 1440, 77, true, false, 2, 1286, 1279, 77}},
        // The floor of 2 on a canvas smaller than it: the corner goes negative, rounded down.
        CanvasCase{"empty_canvas", 1, 1, 1920, 1080, std::nullopt, {0, 0, 0, true, false, 2, 2, -1, -1}}),
    [](const auto& info) { return info.param.name; });

// The box (x, y, w, h) is in canvas pixels, the crop in the camera's own pixels. The crop's size
// comes before its corner, the reverse of the box's order, which is easy to mix up when adding a
// row.
struct CamCase {
  std::string name;
  uint32_t cam_w, cam_h;
  CamLayout layout;
  int32_t x, y;
  uint64_t w, h, crop_w, crop_h, crop_x, crop_y;
  double radius;
};
void PrintTo(const CamCase& c, std::ostream* os) { *os << c.name; }

class CamGeomTable : public ::testing::TestWithParam<CamCase> {};

TEST_P(CamGeomTable, PlacesAndCropsTheCamera) {
  const CamCase& c = GetParam();
  // The canvas is laid out with the same camera layout as the box, since the split and full
  // layouts change the canvas result too.
  const CanvasLayout canvas = canvas_layout(2560, 1440, 0.03, 1920, 1080, c.layout);
  const CamGeom g = build_cam_geom(canvas, c.cam_w, c.cam_h, c.layout, false);
  EXPECT_EQ(g.x, c.x);
  EXPECT_EQ(g.y, c.y);
  EXPECT_EQ(g.w, c.w);
  EXPECT_EQ(g.h, c.h);
  EXPECT_EQ(g.crop_w, c.crop_w);
  EXPECT_EQ(g.crop_h, c.crop_h);
  EXPECT_EQ(g.crop_x, c.crop_x);
  EXPECT_EQ(g.crop_y, c.crop_y);
  // The one field compared with a tolerance: it stays a fraction, 0.07 of the box's shorter side,
  // and is not rounded to a pixel.
  EXPECT_NEAR(g.radius, c.radius, 1e-9);
  EXPECT_EQ(g.full, c.layout == CamLayout::full);
  // One entry per box pixel in each direction, so the tables must follow the rounded size of the
  // box.
  ASSERT_EQ(g.taps_x.size(), g.w);
  ASSERT_EQ(g.taps_y.size(), g.h);
  // Every tap reads inside the camera picture (columns) or the camera layer (rows).
  for (const Tap4& e : g.taps_x)
    for (uint64_t i : e.idx) ASSERT_LT(i, std::max<uint64_t>(c.cam_w, 1));
  for (const Tap4& e : g.taps_y)
    for (uint64_t i : e.idx) ASSERT_LT(i, std::max<uint64_t>(g.crop_h, 1));
}

// The crop takes the box's shape out of the camera picture and is centred. For split, 1165 / 1286
// * 720 = 652.2 gives 652 columns, starting at (1280 - 652) / 2 = 314; for full, 640 * 1440 / 2560
// = 360 rows, starting at (480 - 360) / 2 = 60. The split box's left edge shows that positions
// come from unrounded sizes: 2560 - 77 - 1164.5 = 1318.5 goes to 1319, where the rounded width of
// 1165 would give 1318.
INSTANTIATE_TEST_SUITE_P(
    Table, CamGeomTable,
    ::testing::Values(
        CamCase{"overlay_wide", 1280, 720, CamLayout::overlay, 1884, 1033, 614, 346, 1278, 720, 1, 0,
                0.07 * 346},
        // The height limit: h0 = 0.32 H = 460.8, w0 = 345.6.
        CamCase{"overlay_tall", 480, 640, CamLayout::overlay, 2153, 918, 346, 461, 480, 640, 0, 0,
                0.07 * 346},
        CamCase{"split", 1280, 720, CamLayout::split, 1319, 77, 1165, 1286, 652, 720, 314, 0, 0.07 * 1165},
        CamCase{"full", 640, 480, CamLayout::full, 0, 0, 2560, 1440, 640, 360, 0, 60, 0.0},
        // A picture under 2 pixels: the crop cannot keep its floor of 2 and stays inside the picture.
        CamCase{"one_pixel_camera", 1, 1, CamLayout::overlay, 2038, 918, 461, 461, 1, 1, 0, 0, 0.07 * 461},
        // 0 / 0 is not a number: the box keeps its floors of 8 and the radius its floor of 6.
        CamCase{"no_camera_picture", 0, 0, CamLayout::overlay, 1884, 0, 614, 8, 0, 0, 0, 0, 6.0}),
    [](const auto& info) { return info.param.name; });

// The full layout makes the box the whole canvas, so the scale is exactly 1/4 both ways and the
// sample positions are exact binary fractions. That is what allows whole entries to be compared
// with ==.
TEST(CamGeom, CameraTapsFollowTheCrop) {
  const CanvasLayout canvas = canvas_layout(2560, 1440, 0.03, 1920, 1080, CamLayout::full);
  const CamGeom g = build_cam_geom(canvas, 640, 480, CamLayout::full, true);
  // Box column 0: (0.5) * 640 / 2560 - 0.5 = -0.375; the last: 639.375, both over the camera width.
  EXPECT_EQ(g.taps_x.front(), tap_entry(-0.375, 640, true));
  EXPECT_EQ(g.taps_x.back(), tap_entry(639.375, 640, true));
  // Rows are counted from the crop's top, not the picture's: 0.5 * 360 / 1440 - 0.5 = -0.375.
  EXPECT_EQ(g.taps_y.front(), tap_entry(-0.375, 360, true));
  // The last row samples 1439.5 * 360 / 1440 - 0.5 = 359.375, so its taps would be 358 to 361; the
  // last two clamp to 359, the crop's last row.
  EXPECT_EQ(g.taps_y.back().idx, (std::array<uint64_t, 4>{358, 359, 359, 359}));
}

TEST(ScreenTaps, PlainFitReachesBothEdges) {
  const CanvasLayout canvas = canvas_layout(2560, 1440, 0.03, 1920, 1080, std::nullopt);
  const ScreenTaps taps = screen_taps(canvas, 1920, 1080, 960, 540, 1.0, false);
  ASSERT_EQ(taps.x.size(), 2286u);
  ASSERT_EQ(taps.y.size(), 1286u);
  // Column 0 samples -0.08: q = -1, the first two indices clamp to 0.
  EXPECT_EQ(taps.x[0].idx, (std::array<uint64_t, 4>{0, 0, 0, 1}));
  // The tolerance covers the fraction, written here to two decimals while the table uses the full
  // value.
  EXPECT_NEAR(taps.x[0].w[2], tap_weights(0.92f, false)[2], 1e-4);
  // Column 2285 samples 1919.08.
  EXPECT_EQ(taps.x[2285].idx, (std::array<uint64_t, 4>{1918, 1919, 1919, 1919}));
  EXPECT_NEAR(taps.x[2285].w[1], tap_weights(0.08f, false)[1], 1e-4);
  // The band is the first and last source row that the row taps read, both included, after
  // clamping.
  EXPECT_EQ(taps.band_first, 0u);
  EXPECT_EQ(taps.band_last, 1079u);
}

TEST(ScreenTaps, ZoomNarrowsTheRowBand) {
  const CanvasLayout canvas = canvas_layout(2560, 1440, 0.03, 1920, 1080, std::nullopt);
  // s = 2286 / 1920 * 2: row 0 samples 269.68 (first tap 268), row 1285 samples 809.32 (last tap 811).
  const ScreenTaps taps = screen_taps(canvas, 1920, 1080, 960, 540, 2.0, false);
  EXPECT_EQ(taps.band_first, 268u);
  EXPECT_EQ(taps.band_last, 811u);
  // Refilling a table of another frame gives the same result as a fresh one.
  ScreenTaps reused = screen_taps(canvas, 1920, 1080, 100, 100, 1.0, true);
  // The reused table starts with another centre, zoom and filter, so any index, weight or band
  // limit left over from the earlier fill would differ from the fresh table.
  screen_taps(canvas, 1920, 1080, 960, 540, 2.0, false, reused);
  EXPECT_EQ(reused.x, taps.x);
  EXPECT_EQ(reused.y, taps.y);
  EXPECT_EQ(reused.band_first, taps.band_first);
  EXPECT_EQ(reused.band_last, taps.band_last);
}

// A zoom of zero or infinity makes the scale or its inverse useless, and a centre that is not a
// number spreads into every column position. Whatever comes in, the weights must stay finite and
// the band must stay ordered and inside the 35 source rows, because a bad band would point outside
// the picture.
TEST(ScreenTaps, DegenerateZoomKeepsWeightsFinite) {
  const CanvasLayout canvas = canvas_layout(64, 36, 0.0, 63, 35, std::nullopt);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double zoom : {0.0, -1.0, nan, std::numeric_limits<double>::infinity()}) {
    for (double cx : {31.5, nan, 1e300}) {
      const ScreenTaps taps = screen_taps(canvas, 63, 35, cx, 17.5, zoom, false);
      for (const TapTable* table : {&taps.x, &taps.y})
        for (const Tap4& e : *table)
          for (float w : e.w) ASSERT_TRUE(std::isfinite(w)) << "zoom " << zoom << " cx " << cx;
      EXPECT_LE(taps.band_first, taps.band_last);
      EXPECT_LT(taps.band_last, 35u);
    }
  }
}

// Here t is the fraction of the way from the second tap to the third. Each expected set sums to 1,
// so a flat area keeps its brightness; the cubic set does so with negative outer weights, as in 2
// * 0.5625 - 2 * 0.0625 = 1.
struct WeightCase {
  std::string name;
  float t;
  bool linear;
  std::array<float, 4> want;
};
void PrintTo(const WeightCase& c, std::ostream* os) { *os << c.name; }

class TapWeights : public ::testing::TestWithParam<WeightCase> {};

TEST_P(TapWeights, AreCatmullRomOrLinear) {
  // Exact equality works because every expected weight is a binary fraction that a float holds
  // without rounding.
  EXPECT_EQ(tap_weights(GetParam().t, GetParam().linear), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table, TapWeights,
                         ::testing::Values(WeightCase{"whole", 0.0f, false, {0, 1, 0, 0}},
                                           WeightCase{
                                               "half", 0.5f, false, {-0.0625f, 0.5625f, 0.5625f, -0.0625f}},
                                           WeightCase{"linear_half", 0.5f, true, {0, 0.5f, 0.5f, 0}},
                                           WeightCase{"linear_quarter", 0.25f, true, {0, 0.75f, 0.25f, 0}}),
                         [](const auto& info) { return info.param.name; });

// A position p in a source of n pixels, where a whole number is the centre of a pixel. The four
// taps are floor(p) - 1 to floor(p) + 2, each clamped to 0 to n - 1.
struct EntryCase {
  std::string name;
  double p;
  uint64_t n;
  std::array<uint64_t, 4> idx;
  std::array<float, 4> w;
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class TapEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(TapEntry, ClampsIndicesToTheSource) {
  const EntryCase& c = GetParam();
  const Tap4 e = tap_entry(c.p, c.n, false);
  EXPECT_EQ(e.idx, c.idx);
  EXPECT_EQ(e.w, c.w);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
// Clamping moves indices but leaves the weights alone: at 9.0 of 10 the taps 8, 9, 10, 11 become
// 8, 9, 9, 9 and the weight stays on the second. Far positions end with all four taps on one
// border pixel. With no source there is no pixel to clamp to, so the weights are all zero as well
// and the entry adds nothing, although 2.5 would otherwise give the half-way weights.
INSTANTIATE_TEST_SUITE_P(
    Table, TapEntry,
    ::testing::Values(EntryCase{"exact_pixel", 3.0, 10, {2, 3, 4, 5}, {0, 1, 0, 0}},
                      EntryCase{"between", 1.5, 4, {0, 1, 2, 3}, {-0.0625f, 0.5625f, 0.5625f, -0.0625f}},
                      EntryCase{"right_edge", 9.0, 10, {8, 9, 9, 9}, {0, 1, 0, 0}},
                      EntryCase{"far_left", -50.0, 10, {0, 0, 0, 0}, {0, 1, 0, 0}},
                      EntryCase{"single_pixel", 0.5, 1, {0, 0, 0, 0}, {-0.0625f, 0.5625f, 0.5625f, -0.0625f}},
                      // Not a number counts as position 0; the infinities stand on the border pixel.
                      EntryCase{
                          "nan", std::numeric_limits<double>::quiet_NaN(), 10, {0, 0, 1, 2}, {0, 1, 0, 0}},
                      EntryCase{"plus_infinity", kInf, 10, {9, 9, 9, 9}, {0, 1, 0, 0}},
                      EntryCase{"minus_infinity", -kInf, 10, {0, 0, 0, 0}, {0, 1, 0, 0}},
                      EntryCase{"huge", 1e300, 10, {9, 9, 9, 9}, {0, 1, 0, 0}},
                      EntryCase{"no_source", 2.5, 0, {0, 0, 0, 0}, {0, 0, 0, 0}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace morvix::render
