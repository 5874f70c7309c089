#include "morvix/render/pixels.h"

#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "morvix/common/files.h"
#include "morvix/render/decode.h"
#include "morvix/render/layout.h"
#include "run_tool.h"
#include "temp_dir.h"

namespace morvix::render {
namespace {

std::array<uint8_t, 4> pixel(const std::vector<uint8_t>& buf, uint32_t W, uint64_t x, uint64_t y) {
  const uint8_t* p = buf.data() + (y * W + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::vector<uint8_t> solid(uint32_t W, uint32_t H, std::array<uint8_t, 4> bgra) {
  std::vector<uint8_t> buf(static_cast<size_t>(W) * H * 4);
  for (size_t i = 0; i < buf.size(); i += 4) std::copy(bgra.begin(), bgra.end(), buf.begin() + i);
  return buf;
}

TEST(StoreChannel, ClampsAndCuts) {
  EXPECT_EQ(store_channel(255.9f), 255);
  EXPECT_EQ(store_channel(0.7f), 0);
  EXPECT_EQ(store_channel(-3.0f), 0);
  EXPECT_EQ(store_channel(300.0f), 255);
  EXPECT_EQ(store_channel(127.99f), 127);
  EXPECT_EQ(store_channel(std::nanf("")), 0);
  EXPECT_EQ(store_channel(INFINITY), 255);
}

TEST(Gradient, RunsFromTopToBottom) {
  const uint32_t W = 3, H = 1440;
  std::vector<uint8_t> bg(W * H * 4, 7);
  fill_gradient_rows(bg, W, H, {11, 18, 32}, {27, 39, 64});
  // Stored blue, green, red, alpha; row 720 has t = 720 / 1439.
  EXPECT_EQ(pixel(bg, W, 0, 0), (std::array<uint8_t, 4>{32, 18, 11, 255}));
  EXPECT_EQ(pixel(bg, W, 2, 720), (std::array<uint8_t, 4>{48, 28, 19, 255}));
  EXPECT_EQ(pixel(bg, W, 1, 1439), (std::array<uint8_t, 4>{64, 39, 27, 255}));
  for (size_t i = 3; i < bg.size(); i += 4) ASSERT_EQ(bg[i], 255);
}

TEST(Gradient, SingleRowTakesTheTopColour) {
  std::vector<uint8_t> bg(2 * 4);
  fill_gradient_rows(bg, 2, 1, {11, 18, 32}, {27, 39, 64});
  EXPECT_EQ(pixel(bg, 2, 1, 0), (std::array<uint8_t, 4>{32, 18, 11, 255}));
}

TEST(Gradient, ShortBufferFillsOnlyWholeRows) {
  std::vector<uint8_t> bg(4 * 4 * 2 + 5, 7);  // two rows of four and a piece of a third
  fill_gradient_rows(bg, 4, 4, {0, 0, 0}, {255, 255, 255});
  EXPECT_EQ(bg[4 * 4 * 2 - 1], 255);
  for (size_t i = 4 * 4 * 2; i < bg.size(); ++i) EXPECT_EQ(bg[i], 7);
}

// Whole rows, a last partial row, and a destination shorter than the source.
TEST(CopyRows, CopiesWhatBothBuffersHold) {
  std::vector<uint8_t> from(10 * 7 + 3);
  for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<uint8_t> to(from.size(), 0);
  copy_rows(to, from, 10);
  EXPECT_EQ(to, from);
  std::vector<uint8_t> shorter(25, 0);
  copy_rows(shorter, from, 10);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), from.begin()));
  copy_rows(to, from, 0);  // no rows at all: nothing happens
}

// Rows copied around a run of columns: the run is left as it was, a run past the row's end stops
// there, rows without a run (or past the list) are copied whole.
TEST(CopyRows, AroundARunLeavesItsColumns) {
  constexpr uint32_t W = 5;
  std::vector<uint8_t> from(W * 4 * 4);
  for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<uint8_t>(i + 1);
  std::vector<uint8_t> to(from.size(), 0);
  const std::vector<ColumnRun> runs = {{1, 3}, {}, {3, 9}};
  copy_rows_around(to, from, W, runs);
  auto kept = [&](uint64_t row, uint64_t col) { return to[(row * W + col) * 4] == 0; };
  for (uint64_t col = 0; col < W; ++col) {
    EXPECT_EQ(kept(0, col), col == 1 || col == 2) << col;
    EXPECT_FALSE(kept(1, col)) << col;
    EXPECT_EQ(kept(2, col), col >= 3) << col;
    EXPECT_FALSE(kept(3, col)) << col;
  }
}

// Converted in bands on the pool, the planes are those of one conversion of the whole picture; a
// height that is no whole number of bands and a width that is no whole vector included.
TEST(BgraToI420, BandsGiveTheWholePictureConversion) {
  std::mt19937 rng(5);
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{322, 70}, {64, 2}, {1280, 720}}) {
    std::vector<uint8_t> bgra(size_t{w} * h * 4);
    for (auto& b : bgra) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> whole(size_t{w} * h * 3 / 2), banded(whole.size(), 1);
    uint8_t* y = whole.data();
    uint8_t* u = y + size_t{w} * h;
    uint8_t* v = u + size_t{w / 2} * (h / 2);
    const int iw = static_cast<int>(w);
    libyuv::ARGBToI420(bgra.data(), iw * 4, y, iw, u, iw / 2, v, iw / 2, iw, static_cast<int>(h));
    bgra_to_i420(bgra, w, h, banded);
    EXPECT_TRUE(banded == whole) << w << "x" << h;
  }
  std::vector<uint8_t> out(6, 9);
  bgra_to_i420(std::vector<uint8_t>(4 * 3 * 2), 3, 2, out);  // odd width: untouched
  EXPECT_EQ(out, std::vector<uint8_t>(6, 9));
}

// ProRes's 10-bit 4:2:2 made here is ffmpeg's own conversion of the same BGRA (its output tags say
// BT.601 limited range) within a level of 10 bits, bands of rows included; an odd width is refused.
TEST(BgraToYuv422p10, IsFfmpegsConversionWithinALevel) {
  std::mt19937 rng(7);
  ::morvix::testing::TempDir dir("p10");
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{322, 70}, {64, 2}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::vector<uint8_t> bgra(size_t{w} * h * 4);
    // Runs of equal pixels with noise between, so both flat and busy chroma pairs are there.
    for (size_t i = 0; i < bgra.size(); i += 4) {
      const uint32_t c = (i / 4) % 7 < 4 ? 0x30c060u : static_cast<uint32_t>(rng());
      bgra[i] = c & 0xff, bgra[i + 1] = (c >> 8) & 0xff, bgra[i + 2] = (c >> 16) & 0xff, bgra[i + 3] = 255;
    }
    const auto in = dir.path() / "in.bgra", out = dir.path() / "out.yuv";
    ASSERT_TRUE(
        write_file_atomic(in, std::string_view(reinterpret_cast<const char*>(bgra.data()), bgra.size())));
    auto r = ::morvix::testing::run_piped({::morvix::testing::kFfmpeg,
                                           "-v",
                                           "error",
                                           "-y",
                                           "-f",
                                           "rawvideo",
                                           "-pixel_format",
                                           "bgra",
                                           "-video_size",
                                           std::to_string(w) + "x" + std::to_string(h),
                                           "-i",
                                           in.string(),
                                           "-sws_flags",
                                           "accurate_rnd",
                                           "-pix_fmt",
                                           "yuv422p10le",
                                           "-colorspace",
                                           "smpte170m",
                                           "-color_range",
                                           "tv",
                                           "-f",
                                           "rawvideo",
                                           out.string()});
    ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message());
    const std::string want = read_file(out).value_or("");
    std::vector<uint8_t> ours(size_t{w} * h * 4, 0);
    bgra_to_yuv422p10(bgra, w, h, ours);
    ASSERT_EQ(want.size(), ours.size());
    int worst = 0;
    for (size_t i = 0; i + 1 < ours.size(); i += 2) {
      const int a = ours[i] | ours[i + 1] << 8;
      const int b = static_cast<uint8_t>(want[i]) | static_cast<uint8_t>(want[i + 1]) << 8;
      worst = std::max(worst, std::abs(a - b));
    }
    EXPECT_LE(worst, 1);
  }
  std::vector<uint8_t> out(4 * 3 * 2, 9);
  bgra_to_yuv422p10(std::vector<uint8_t>(4 * 3 * 2), 3, 2, out);
  EXPECT_EQ(out, std::vector<uint8_t>(4 * 3 * 2, 9));
}

TEST(RoundedMask, CornersFadeEdgesStayFull) {
  const Mask m = rounded_mask(100, 50, 16);
  ASSERT_EQ(m.px.size(), 5000u);
  auto at = [&](int x, int y) { return m.px[y * 100 + x]; };
  EXPECT_EQ(at(0, 0), 0);
  EXPECT_EQ(at(0, 25), 255);
  EXPECT_EQ(at(50, 25), 255);
  EXPECT_EQ(at(99, 25), 255);
  EXPECT_EQ(at(50, 0), 255);
  // Along the corner's diagonal: d = 11.5 * sqrt 2 = 16.26 gives coverage 0.2365; (4, 5) is 0.9277 covered.
  EXPECT_EQ(at(4, 4), 60);
  EXPECT_EQ(at(4, 5), 236);
  EXPECT_EQ(at(5, 4), 236);
  EXPECT_EQ(at(5, 5), 255);
  EXPECT_EQ(at(3, 3), 0);
  // The four corners mirror each other.
  EXPECT_EQ(at(95, 4), 60);
  EXPECT_EQ(at(4, 45), 60);
  EXPECT_EQ(at(95, 45), 60);
}

TEST(RoundedMask, RadiusIsLimitedToHalfTheShorterSide) {
  const Mask big = rounded_mask(40, 20, 16);
  EXPECT_EQ(big.px, rounded_mask(40, 20, 10).px);
  // Fully rounded ends: the middle of the left end is nearly full, its corners empty.
  EXPECT_EQ(big.px[10 * 40 + 0], 251);
  EXPECT_EQ(big.px[0], 0);
  EXPECT_EQ(big.px[19 * 40 + 39], 0);
}

TEST(RoundedMask, DegenerateSizesAndRadii) {
  EXPECT_TRUE(rounded_mask(0, 5, 4).px.empty());
  EXPECT_EQ(rounded_mask(1, 1, 0).px, std::vector<uint8_t>{255});
  // A radius that is not a number falls back to the largest one.
  EXPECT_EQ(rounded_mask(40, 20, std::nan("")).px, rounded_mask(40, 20, 10).px);
}

TEST(BoxBlur, SpreadsAPointOverItsSquare) {
  const uint64_t w = 201, h = 101;
  std::vector<float> buf(w * h, 0.0f);
  buf[50 * w + 100] = 1.0f;
  box_blur(buf, w, h, 17);
  const float cell = (1.0f / 35.0f) / 35.0f;
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x) {
      const bool inside = x >= 83 && x <= 117 && y >= 33 && y <= 67;
      ASSERT_FLOAT_EQ(buf[y * w + x], inside ? cell : 0.0f) << x << "," << y;
    }
}

TEST(BoxBlur, RowStepDividesByTheFullWindow) {
  // One row: the column step then only divides each value by 35 once more.
  std::vector<float> buf(201, 0.0f);
  buf[100] = 1.0f;
  box_blur(buf, 201, 1, 17);
  for (uint64_t x = 0; x < 201; ++x)
    ASSERT_FLOAT_EQ(buf[x], x >= 83 && x <= 117 ? 1.0f / 35 / 35 : 0.0f) << x;
}

TEST(BoxBlur, FadesTowardsTheBorder) {
  const uint64_t n = 100;
  std::vector<float> buf(n * n, 1.0f);
  box_blur(buf, n, n, 17);
  EXPECT_EQ(buf[17 * n + 17], 1.0f);
  EXPECT_EQ(buf[50 * n + 50], 1.0f);
  EXPECT_EQ(buf[82 * n + 82], 1.0f);
  const float edge = 18.0f / 35.0f;
  EXPECT_NEAR(buf[50 * n + 0], edge, 1e-6);
  EXPECT_NEAR(buf[0 * n + 50], edge, 1e-6);
  EXPECT_NEAR(buf[99 * n + 50], edge, 1e-6);
  EXPECT_NEAR(buf[0], edge * edge, 1e-6);
  EXPECT_NEAR(buf[n * n - 1], edge * edge, 1e-6);
}

TEST(BoxBlur, ZeroRadiusAndOversizedRadius) {
  std::vector<float> buf = {1, 2, 3, 4};
  box_blur(buf, 2, 2, 0);
  EXPECT_EQ(buf, (std::vector<float>{1, 2, 3, 4}));
  // A radius past the buffer: every window holds everything, divided by 2r + 1.
  box_blur(buf, 2, 2, 1000000);
  const float all = 10.0f / 2000001.0f / 2000001.0f;
  for (float v : buf) EXPECT_NEAR(v, all, all * 1e-5);
  // A buffer smaller than its dimensions is left alone.
  std::vector<float> small = {1, 2, 3};
  box_blur(small, 2, 2, 1);
  EXPECT_EQ(small, (std::vector<float>{1, 2, 3}));
}

struct Moments {
  double mass = 0, cx = 0, cy = 0;
  uint64_t first_row = UINT64_MAX;
};
Moments moments(const std::vector<float>& map, uint64_t W) {
  Moments m;
  for (uint64_t i = 0; i < map.size(); ++i) {
    if (map[i] == 0.0f) continue;
    m.mass += map[i];
    m.cx += map[i] * static_cast<double>(i % W);
    m.cy += map[i] * static_cast<double>(i / W);
    m.first_row = std::min(m.first_row, i / W);
  }
  m.cx /= m.mass;
  m.cy /= m.mass;
  return m;
}

struct ShadowCase {
  std::string name;
  double offset;
  double blur;
  double centre_y;     // of the lowered 4 x 4 square at row 30
  uint64_t first_row;  // the blur reaches three radii above it
};
void PrintTo(const ShadowCase& c, std::ostream* os) { *os << c.name; }

class ShadowMapTable : public ::testing::TestWithParam<ShadowCase> {};

TEST_P(ShadowMapTable, LowersAndBlursTheMask) {
  const ShadowCase& c = GetParam();
  const Mask square = rounded_mask(4, 4, 0);
  const std::vector<float> map = shadow_map(96, 96, 40, 30, square, c.blur, c.offset);
  ASSERT_EQ(map.size(), 96u * 96u);
  const Moments m = moments(map, 96);
  EXPECT_NEAR(m.mass, 16.0, 1e-4);  // far from the borders the blur keeps the whole mass
  EXPECT_NEAR(m.cx, 41.5, 1e-4);    // never shifted sideways
  EXPECT_NEAR(m.cy, c.centre_y, 1e-4);
  EXPECT_EQ(m.first_row, c.first_row);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShadowMapTable,
    ::testing::Values(
        ShadowCase{"offset_14", 14.0, 2.0, 45.5, 44 - 3},
        ShadowCase{"half_rounds_away_from_zero", 14.5, 2.0, 46.5, 45 - 3},
        ShadowCase{"negative_half", -14.5, 2.0, 16.5, 15 - 3},
        ShadowCase{"nan_offset_is_zero", std::nan(""), 2.0, 31.5, 30 - 3},
        // Radius max(1, blur / 2) cut to an integer: 5 / 2 = 2.5 gives 2; 1 and not-a-number give 1.
        ShadowCase{"blur_5", 0.0, 5.0, 31.5, 30 - 6}, ShadowCase{"blur_1", 0.0, 1.0, 31.5, 30 - 3},
        ShadowCase{"blur_nan", 0.0, std::nan(""), 31.5, 30 - 3}),
    [](const auto& info) { return info.param.name; });

TEST(ShadowMap, MaskOffTheCanvasIsDropped) {
  const Mask square = rounded_mask(8, 8, 0);
  // Half of the square left of column 0, the other half lowered past the bottom row.
  const std::vector<float> map = shadow_map(32, 20, -4, 0, square, 2.0, 14.0);
  const Moments m = moments(map, 32);
  EXPECT_GT(m.mass, 0.0);
  // Three blurs of radius 1 reach 3 columns past the visible 4; beyond them only the running sums'
  // rounding is left.
  for (uint64_t y = 0; y < 20; ++y)
    for (uint64_t x = 7; x < 32; ++x) ASSERT_LT(map[y * 32 + x], 1e-6f) << x << "," << y;
  EXPECT_EQ(m.first_row, 14u - 3);
  // Entirely off the canvas: nothing at all.
  const std::vector<float> none = shadow_map(32, 20, 100, -100, square, 2.0, 14.0);
  for (float v : none) ASSERT_EQ(v, 0.0f);
}

TEST(ApplyShadow, DarkensAboveTheThreshold) {
  std::vector<uint8_t> frame = solid(4, 1, {200, 100, 50, 77});
  const std::vector<float> shadow = {0.002f, 0.5f, 1.0f, 0.0f};
  apply_shadow_rows(frame, 4, shadow, 0.3f);
  EXPECT_EQ(pixel(frame, 4, 0, 0), (std::array<uint8_t, 4>{200, 100, 50, 77}));
  EXPECT_EQ(pixel(frame, 4, 1, 0), (std::array<uint8_t, 4>{170, 85, 42, 77}));
  EXPECT_EQ(pixel(frame, 4, 2, 0), (std::array<uint8_t, 4>{140, 70, 35, 77}));
  EXPECT_EQ(pixel(frame, 4, 3, 0), (std::array<uint8_t, 4>{200, 100, 50, 77}));
}

// A 4-pixel source row whose blue channel is 0, 100, 200, 250 (green 255 - blue, red 10).
std::vector<uint8_t> ramp_rows(uint64_t rows) {
  std::vector<uint8_t> src;
  const uint8_t blue[4] = {0, 100, 200, 250};
  for (uint64_t r = 0; r < rows; ++r)
    for (uint8_t b : blue) src.insert(src.end(), {b, static_cast<uint8_t>(255 - b), 10, 255});
  return src;
}

TEST(ResampleScreen, MatchesHandComputedTaps) {
  const std::vector<uint8_t> src = ramp_rows(3);
  const TapTable taps = {tap_entry(0.0, 4, false), tap_entry(1.5, 4, false), tap_entry(2.5, 4, false),
                         tap_entry(2.5, 4, true), tap_entry(-1.0, 4, false)};
  std::vector<uint8_t> layer(5 * 3 * 4, 0);
  resample_screen_rows(src, 4, layer, taps, 1, 1);
  auto at = [&](uint64_t i, uint64_t r) { return pixel(layer, 5, i, r); };
  // 1.5: -0.0625 * 0 + 0.5625 * 100 + 0.5625 * 200 - 0.0625 * 250 = 153.125;
  // 2.5 (taps 1, 2, 3, 3): -6.25 + 112.5 + 140.625 - 15.625 = 231.25; linear 2.5: 225.
  EXPECT_EQ(at(0, 1), (std::array<uint8_t, 4>{0, 255, 10, 0}));
  EXPECT_EQ(at(1, 1), (std::array<uint8_t, 4>{153, 101, 10, 0}));
  EXPECT_EQ(at(2, 1), (std::array<uint8_t, 4>{231, 23, 10, 0}));
  EXPECT_EQ(at(3, 1), (std::array<uint8_t, 4>{225, 30, 10, 0}));
  EXPECT_EQ(at(4, 1), (std::array<uint8_t, 4>{0, 255, 10, 0}));
  // Rows outside the band are not touched, nor is alpha.
  for (uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(at(i, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(at(i, 2), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  }
}

TEST(ResampleScreen, OvershootIsClampedToTheByteRange) {
  // At 1.5, the row 0, 255, 255, 0 gives 286.9 and the row 255, 0, 0, 0 gives -15.9.
  const std::vector<uint8_t> src = {0,   0,   0,   255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255,
                                    255, 255, 255, 255, 0,   0,   0,   255, 0,   0,   0,   255, 0, 0, 0, 255};
  const TapTable taps = {tap_entry(1.5, 4, false)};
  std::vector<uint8_t> layer(1 * 2 * 4, 0);
  resample_screen_rows(src, 4, layer, taps, 0, 1);
  EXPECT_EQ(pixel(layer, 1, 0, 0), (std::array<uint8_t, 4>{255, 255, 255, 0}));
  EXPECT_EQ(pixel(layer, 1, 0, 1), (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

TEST(ResampleScreen, BandPastTheBuffersIsCut) {
  const std::vector<uint8_t> src = ramp_rows(2);
  const TapTable taps = {tap_entry(1.0, 4, false)};
  std::vector<uint8_t> layer(1 * 2 * 4, 0);
  resample_screen_rows(src, 4, layer, taps, 0, 1000);
  EXPECT_EQ(pixel(layer, 1, 0, 1), (std::array<uint8_t, 4>{100, 155, 10, 0}));
  // A table that reads past the source width is refused whole.
  std::vector<uint8_t> untouched(1 * 2 * 4, 9);
  Tap4 bad = tap_entry(1.0, 4, false);
  bad.idx[3] = 4;
  resample_screen_rows(src, 4, untouched, {bad}, 0, 1);
  for (uint8_t b : untouched) EXPECT_EQ(b, 9);
}

// An I420 source resampled row by row as it is converted gives the layer its whole BGRA conversion
// gives, over zooms that read the whole picture or a band of it, both kernels and every vector width;
// a source that is short or of an odd size draws nothing.
TEST(ResampleScreen, I420SourceGivesTheLayerOfItsConversion) {
  struct Case {
    uint32_t sw, sh, cw, ch;
    double zoom, fx, fy;
    bool linear;
  } cases[] = {
      {480, 270, 960, 540, 1.0, 0.5, 0.5, false},
      {1280, 720, 640, 360, 2.5, 0.05, 0.95, false},
      {102, 58, 777, 333, 3.0, 0.5, 0.3, true},
  };
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    std::vector<uint8_t> planes(size_t{c.sw} * c.sh * 3 / 2);
    for (auto& b : planes) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> bgra(size_t{c.sw} * c.sh * 4);
    for (uint32_t r = 0; r < c.sh; ++r)
      i420_row_to_bgra(planes.data(), c.sw, c.sh, r, bgra.data() + size_t{r} * c.sw * 4);
    const CanvasLayout canvas = canvas_layout(c.cw, c.ch, 0.03, c.sw, c.sh, std::nullopt);
    const ScreenTaps taps = screen_taps(canvas, c.sw, c.sh, c.sw * c.fx, c.sh * c.fy, c.zoom, c.linear);
    for (int path = 0; path < 4; ++path) {
      force_scalar_pixels(path == 1);
      force_no_avx2_pixels(path == 2);
      force_no_avx512_pixels(path == 3);
      std::vector<uint8_t> want(canvas.rw * c.sh * 4, 7), got(canvas.rw * c.sh * 4, 7);
      resample_screen_rows(bgra, c.sw, want, taps.x, taps.band_first, taps.band_last);
      resample_screen_rows_i420(planes, c.sw, c.sh, got, taps.x, taps.band_first, taps.band_last);
      force_scalar_pixels(false);
      force_no_avx2_pixels(false);
      force_no_avx512_pixels(false);
      EXPECT_EQ(got, want) << c.sw << "x" << c.sh << " zoom " << c.zoom << " path " << path;
    }
    std::vector<uint8_t> untouched(canvas.rw * c.sh * 4, 7);
    resample_screen_rows_i420(std::span(planes).first(planes.size() - 1), c.sw, c.sh, untouched, taps.x, 0,
                              c.sh - 1);
    resample_screen_rows_i420(planes, c.sw - 1, c.sh, untouched, taps.x, 0, c.sh - 1);
    EXPECT_EQ(untouched, std::vector<uint8_t>(canvas.rw * c.sh * 4, 7));
  }
}

// A layer of 3 columns x 4 rows whose blue channel per row is 0, 100, 200, 250.
std::vector<uint8_t> column_ramp() {
  std::vector<uint8_t> layer;
  const uint8_t blue[4] = {0, 100, 200, 250};
  for (uint8_t b : blue)
    for (int i = 0; i < 3; ++i) layer.insert(layer.end(), {b, b, b, 0});
  return layer;
}

TEST(PlaceScreen, BlendsThroughTheMask) {
  const std::vector<uint8_t> layer = column_ramp();
  Mask mask{3, 2, {255, 128, 0, 255, 255, 255}};
  const TapTable taps_y = {tap_entry(1.5, 4, false), tap_entry(3.0, 4, false)};
  std::vector<uint8_t> frame = solid(6, 4, {50, 50, 50, 77});
  place_screen_rows(layer, taps_y, mask, frame, 2, 1, 6, 4);
  // Full mask: 153.125; mask 128: 153.125 x 0.502 + 50 x 0.498 = 101.76; mask 0: the canvas stays.
  EXPECT_EQ(pixel(frame, 6, 2, 1), (std::array<uint8_t, 4>{153, 153, 153, 77}));
  EXPECT_EQ(pixel(frame, 6, 3, 1), (std::array<uint8_t, 4>{101, 101, 101, 77}));
  EXPECT_EQ(pixel(frame, 6, 4, 1), (std::array<uint8_t, 4>{50, 50, 50, 77}));
  for (uint64_t x = 2; x < 5; ++x)
    EXPECT_EQ(pixel(frame, 6, x, 2), (std::array<uint8_t, 4>{250, 250, 250, 77}));
  // Everything outside the layer's rectangle is untouched.
  for (uint64_t y = 0; y < 4; ++y)
    for (uint64_t x = 0; x < 6; ++x)
      if (y < 1 || y > 2 || x < 2 || x > 4) {
        EXPECT_EQ(pixel(frame, 6, x, y), (std::array<uint8_t, 4>{50, 50, 50, 77}));
      }
}

TEST(PlaceScreen, ClipsAtEveryCanvasEdge) {
  const std::vector<uint8_t> layer = column_ramp();
  Mask mask{3, 2, std::vector<uint8_t>(6, 255)};
  const TapTable taps_y = {tap_entry(3.0, 4, false), tap_entry(3.0, 4, false)};
  for (auto [x0, y0] : {std::pair{-2, -1}, std::pair{3, 3}, std::pair{-10, 0}, std::pair{0, 40}}) {
    std::vector<uint8_t> frame = solid(4, 4, {50, 50, 50, 77});
    place_screen_rows(layer, taps_y, mask, frame, x0, y0, 4, 4);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const bool covered = x >= x0 && x < x0 + 3 && y >= y0 && y < y0 + 2;
        ASSERT_EQ(pixel(frame, 4, x, y)[0], covered ? 250 : 50) << x0 << "," << y0 << " at " << x << "," << y;
      }
  }
}

TEST(PlaceScreen, InconsistentInputsDrawNothing) {
  const std::vector<uint8_t> layer = column_ramp();
  const TapTable taps_y = {tap_entry(3.0, 4, false), tap_entry(3.0, 4, false)};
  const std::vector<uint8_t> before = solid(4, 4, {50, 50, 50, 77});
  std::vector<uint8_t> frame = before;
  // Mask of the wrong height, a short mask, a short frame, and rows the layer does not hold.
  place_screen_rows(layer, taps_y, Mask{3, 3, std::vector<uint8_t>(9, 255)}, frame, 0, 0, 4, 4);
  place_screen_rows(layer, taps_y, Mask{3, 2, std::vector<uint8_t>(5, 255)}, frame, 0, 0, 4, 4);
  place_screen_rows(layer, taps_y, Mask{3, 2, std::vector<uint8_t>(6, 255)}, std::span(frame).first(60), 0, 0,
                    4, 4);
  place_screen_rows(std::span(layer).first(3 * 4 * 3), taps_y, Mask{3, 2, std::vector<uint8_t>(6, 255)},
                    frame, 0, 0, 4, 4);
  EXPECT_EQ(frame, before);
}

TEST(Camera, FullLayoutWritesTheLayerWithoutBlend) {
  // A 2 x 2 camera picture shown on a 4 x 4 canvas.
  const std::vector<uint8_t> cam = {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 100, 110, 120, 255};
  const CanvasLayout canvas = canvas_layout(4, 4, 0.0, 2, 2, CamLayout::full);
  const CamGeom g = build_cam_geom(canvas, 2, 2, CamLayout::full, true);
  ASSERT_EQ(g.w, 4u);
  ASSERT_EQ(g.crop_h, 2u);
  std::vector<uint8_t> layer(g.w * g.crop_h * 4, 0);
  resample_camera_rows(cam, 2, g.crop_y, layer, g.taps_x);
  std::vector<uint8_t> frame = solid(4, 4, {1, 2, 3, 77});
  place_camera_rows(layer, g.w, g.taps_y, nullptr, frame, g.x, g.y, 4, 4, true);
  // Linear taps at -0.25, 0.25, 0.75, 1.25: 10, 17.5, 32.5, 40 along the top row (cut: 10, 17, 32, 40).
  EXPECT_EQ(pixel(frame, 4, 0, 0), (std::array<uint8_t, 4>{10, 20, 30, 77}));
  EXPECT_EQ(pixel(frame, 4, 1, 0), (std::array<uint8_t, 4>{17, 27, 37, 77}));
  EXPECT_EQ(pixel(frame, 4, 2, 0), (std::array<uint8_t, 4>{32, 42, 52, 77}));
  EXPECT_EQ(pixel(frame, 4, 3, 3), (std::array<uint8_t, 4>{100, 110, 120, 77}));
  // Every canvas pixel comes from the camera.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_NE(pixel(frame, 4, x, y)[0], 1) << x << "," << y;
}

TEST(Camera, CropRowsComeFromCropY) {
  // A 1 x 4 camera whose rows are 0, 1, 2, 3 in blue; a layer of the middle two rows.
  const std::vector<uint8_t> cam = {0, 0, 0, 255, 1, 0, 0, 255, 2, 0, 0, 255, 3, 0, 0, 255};
  std::vector<uint8_t> layer(1 * 2 * 4, 0);
  resample_camera_rows(cam, 1, 1, layer, {tap_entry(0.0, 1, false)});
  EXPECT_EQ(layer, (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
  // Crop rows past the picture's bottom are left as they were.
  std::vector<uint8_t> low(1 * 2 * 4, 9);
  resample_camera_rows(cam, 1, 3, low, {tap_entry(0.0, 1, false)});
  EXPECT_EQ(low, (std::vector<uint8_t>{3, 0, 0, 9, 9, 9, 9, 9}));
}

TEST(Camera, OverlayBlendsThroughItsMask) {
  const std::vector<uint8_t> layer(2 * 1 * 4, 200);
  const Mask mask{2, 1, {0, 255}};
  std::vector<uint8_t> frame = solid(3, 1, {50, 50, 50, 77});
  place_camera_rows(layer, 2, {tap_entry(0.0, 1, false)}, &mask, frame, 1, 0, 3, 1, false);
  EXPECT_EQ(frame, (std::vector<uint8_t>{50, 50, 50, 77, 50, 50, 50, 77, 200, 200, 200, 77}));
  // Overlay and split need their mask.
  std::vector<uint8_t> again = solid(3, 1, {50, 50, 50, 77});
  place_camera_rows(layer, 2, {tap_entry(0.0, 1, false)}, nullptr, again, 1, 0, 3, 1, false);
  EXPECT_EQ(again, solid(3, 1, {50, 50, 50, 77}));
}

TEST(Camera, PicturesWithoutPixelsDrawNothing) {
  const CanvasLayout canvas = canvas_layout(64, 36, 0.03, 60, 30, CamLayout::overlay);
  for (uint32_t side : {0u, 1u}) {
    const CamGeom g = build_cam_geom(canvas, side, side, CamLayout::overlay, false);
    const Mask mask = rounded_mask(g.w, g.h, g.radius);
    const std::vector<uint8_t> cam(side * side * 4, 123);
    std::vector<uint8_t> layer(g.w * g.crop_h * 4, 0);
    resample_camera_rows(cam, side, g.crop_y, layer, g.taps_x);
    std::vector<uint8_t> frame = solid(64, 36, {50, 50, 50, 77});
    place_camera_rows(layer, g.w, g.taps_y, &mask, frame, g.x, g.y, 64, 36, false);
    if (side == 1) {
      // Four taps on the one pixel; unnormalised weights may sum to a hair under 1.
      EXPECT_NEAR(pixel(frame, 64, g.x + g.w / 2, g.y + g.h / 2)[0], 123, 1);
    } else {
      EXPECT_EQ(frame, solid(64, 36, {50, 50, 50, 77}));
    }
  }
}

// One whole frame as the renderer composes it: background, shadows, zoomed screen, overlay camera.
std::vector<uint8_t> compose(uint32_t cw, uint32_t ch, const std::vector<uint8_t>& src, uint32_t sw,
                             uint32_t sh, const std::vector<uint8_t>& cam, uint32_t cam_w, uint32_t cam_h) {
  const CanvasLayout canvas = canvas_layout(cw, ch, 0.03, sw, sh, CamLayout::overlay);
  const CamGeom g = build_cam_geom(canvas, cam_w, cam_h, CamLayout::overlay, false);
  std::vector<uint8_t> frame(static_cast<size_t>(canvas.W) * canvas.H * 4);
  fill_gradient_rows(frame, canvas.W, canvas.H, {11, 18, 32}, {27, 39, 64});
  const Mask screen_mask = rounded_mask(canvas.rw, canvas.rh, 16);
  const Mask cam_mask = rounded_mask(g.w, g.h, g.radius);
  apply_shadow_rows(frame, canvas.W,
                    shadow_map(canvas.W, canvas.H, canvas.x0, canvas.y0, screen_mask, 34, 14), 0.3f);
  const ScreenTaps taps = screen_taps(canvas, sw, sh, sw * 0.4, sh * 0.6, 1.7, false);
  std::vector<uint8_t> screen_layer(canvas.rw * sh * 4, 0);
  resample_screen_rows(src, sw, screen_layer, taps.x, taps.band_first, taps.band_last);
  place_screen_rows(screen_layer, taps.y, screen_mask, frame, canvas.x0, canvas.y0, canvas.W, canvas.H);
  apply_shadow_rows(frame, canvas.W, shadow_map(canvas.W, canvas.H, g.x, g.y, cam_mask, 34, 14), 0.3f);
  std::vector<uint8_t> cam_layer(g.w * g.crop_h * 4, 0);
  resample_camera_rows(cam, cam_w, g.crop_y, cam_layer, g.taps_x);
  place_camera_rows(cam_layer, g.w, g.taps_y, &cam_mask, frame, g.x, g.y, canvas.W, canvas.H, false);
  return frame;
}

TEST(RowPasses, ParallelRunEqualsSingleThreadedRun) {
  std::mt19937 rng(7);
  auto noise = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  const std::vector<uint8_t> src = noise(480 * 270 * 4);
  const std::vector<uint8_t> cam = noise(160 * 120 * 4);
  const std::vector<uint8_t> parallel = compose(960, 540, src, 480, 270, cam, 160, 120);
  std::vector<uint8_t> single;
  tbb::task_arena one(1);
  one.execute([&] { single = compose(960, 540, src, 480, 270, cam, 160, 120); });
  ASSERT_EQ(parallel.size(), single.size());
  EXPECT_TRUE(parallel == single);
  // The frame is fully opaque and the screen layer actually shows.
  for (size_t i = 3; i < parallel.size(); i += 4) ASSERT_EQ(parallel[i], 255);
  EXPECT_NE(parallel, compose(960, 540, std::vector<uint8_t>(src.size(), 0), 480, 270, cam, 160, 120));
}

// run() under the plain code and under every vector width gives the same bytes: the narrower
// widths are what machines without AVX-512 or AVX2 run.
template <class Run>
void expect_vector_equals_plain(const Run& run, uint32_t cw, uint32_t ch, double zoom) {
  force_scalar_pixels(true);
  const std::vector<uint8_t> plain = run();
  force_scalar_pixels(false);
  for (const char* width : {"widest", "avx2", "sse4.1"}) {
    force_no_avx512_pixels(width != std::string_view("widest"));
    force_no_avx2_pixels(width == std::string_view("sse4.1"));
    const std::vector<uint8_t> vector = run();
    force_no_avx512_pixels(false);
    force_no_avx2_pixels(false);
    ASSERT_EQ(plain.size(), vector.size());
    size_t first_diff = 0;
    while (first_diff < plain.size() && plain[first_diff] == vector[first_diff]) ++first_diff;
    EXPECT_EQ(first_diff, plain.size())
        << cw << "x" << ch << " zoom " << zoom << " " << width << " at byte " << first_diff;
  }
}

// The vector kernels give the plain kernels' bytes, on random pictures over zooms, focus points,
// layouts, filters and canvas shapes (odd widths leave a tail that is not a whole vector).
TEST(RowPasses, VectorPathEqualsPlainPath) {
  struct Case {
    uint32_t cw, ch, sw, sh;
    double zoom, fx, fy;
    CamLayout layout;
    bool linear;
  } cases[] = {
      {960, 540, 480, 270, 1.0, 0.5, 0.5, CamLayout::overlay, false},
      {960, 540, 480, 270, 1.7, 0.4, 0.6, CamLayout::overlay, false},
      {640, 360, 1280, 720, 2.5, 0.05, 0.95, CamLayout::split, false},
      {361, 641, 300, 533, 1.3, 0.9, 0.1, CamLayout::overlay, true},
      {1080, 1920, 640, 360, 1.0, 0.5, 0.5, CamLayout::full, false},
      {777, 333, 101, 57, 3.0, 0.5, 0.5, CamLayout::split, true},
  };
  std::mt19937 rng(11);
  auto noise = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> src = noise(size_t{c.sw} * c.sh * 4);
    const std::vector<uint8_t> cam = noise(size_t{160} * 120 * 4);
    auto run = [&] {
      const CanvasLayout canvas = canvas_layout(c.cw, c.ch, 0.03, c.sw, c.sh, c.layout);
      const CamGeom g = build_cam_geom(canvas, 160, 120, c.layout, c.linear);
      std::vector<uint8_t> frame(static_cast<size_t>(canvas.W) * canvas.H * 4);
      fill_gradient_rows(frame, canvas.W, canvas.H, {11, 18, 32}, {27, 39, 64});
      if (canvas.screen_on) {
        const Mask screen_mask = rounded_mask(canvas.rw, canvas.rh, 16);
        apply_shadow_rows(frame, canvas.W,
                          shadow_map(canvas.W, canvas.H, canvas.x0, canvas.y0, screen_mask, 34, 14), 0.3f);
        const ScreenTaps taps = screen_taps(canvas, c.sw, c.sh, c.sw * c.fx, c.sh * c.fy, c.zoom, c.linear);
        std::vector<uint8_t> layer(canvas.rw * c.sh * 4, 0);
        resample_screen_rows(src, c.sw, layer, taps.x, taps.band_first, taps.band_last);
        place_screen_rows(layer, taps.y, screen_mask, frame, canvas.x0, canvas.y0, canvas.W, canvas.H);
      }
      const bool full = c.layout == CamLayout::full;
      const Mask cam_mask = full ? Mask{} : rounded_mask(g.w, g.h, g.radius);
      if (!full)
        apply_shadow_rows(frame, canvas.W, shadow_map(canvas.W, canvas.H, g.x, g.y, cam_mask, 34, 14), 0.3f);
      std::vector<uint8_t> cam_layer(g.w * g.crop_h * 4, 0);
      resample_camera_rows(cam, 160, g.crop_y, cam_layer, g.taps_x);
      place_camera_rows(cam_layer, g.w, g.taps_y, full ? nullptr : &cam_mask, frame, g.x, g.y, canvas.W,
                        canvas.H, full);
      return frame;
    };
    expect_vector_equals_plain(run, c.cw, c.ch, c.zoom);
  }
}

// The straight I420 passes give the plain code's bytes on every vector width, on random planes over
// zooms, focus points, filters, odd screen edges and canvas shapes (tails that are not a whole
// vector, groups of runs that do not fit one read).
TEST(RowPasses, StraightPlanesVectorPathEqualsPlainPath) {
  struct Case {
    uint32_t cw, ch, sw, sh;
    double zoom, fx, fy;
    bool linear;
  } cases[] = {
      {1920, 1080, 1920, 1080, 1.0, 0.5, 0.5, false}, {1280, 720, 1920, 1080, 1.0, 0.5, 0.5, false},
      {960, 540, 480, 270, 1.7, 0.4, 0.6, false},     {361, 641, 300, 534, 1.3, 0.9, 0.1, true},
      {777, 333, 102, 58, 3.0, 0.5, 0.5, true},       {640, 360, 1280, 720, 2.5, 0.05, 0.95, false},
      {398, 300, 1600, 1200, 1.0, 0.5, 0.5, false},
  };
  std::mt19937 rng(13);
  for (const auto& c : cases) {
    std::vector<uint8_t> src(size_t{c.sw} * c.sh * 3 / 2);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    const CanvasLayout canvas = canvas_layout(c.cw, c.ch, 0.03, c.sw, c.sh, std::nullopt);
    const ScreenTaps taps = screen_taps(canvas, c.sw, c.sh, c.sw * c.fx, c.sh * c.fy, c.zoom, c.linear);
    const uint32_t first = (static_cast<uint32_t>(canvas.y0) + 1) & ~1u;
    const uint32_t last = static_cast<uint32_t>(canvas.y0 + canvas.rh) & ~1u;
    I420Screen t;
    ASSERT_TRUE(i420_screen_taps(canvas, taps, c.sw, c.sh, first, last, t)) << c.cw << "x" << c.ch;
    auto run = [&] {
      const uint32_t pw = t.c_last - t.c_first;
      std::vector<uint8_t> out(size_t{canvas.W} * canvas.H * 3 / 2, 7);
      std::vector<uint8_t> y(canvas.rw * c.sh), u(size_t{pw} * c.sh / 2), v(u.size());
      EXPECT_TRUE(make_i420_screen(t, src, c.sw, c.sh, {y, u, v}));
      place_i420_screen(t, {y, u, v}, c.sh, out, canvas.W, canvas.H, static_cast<uint64_t>(canvas.x0), first,
                        last);
      return out;
    };
    force_scalar_pixels(true);
    const std::vector<uint8_t> plain = run();
    force_scalar_pixels(false);
    EXPECT_NE(std::count(plain.begin(), plain.end(), 7), static_cast<std::ptrdiff_t>(plain.size()));
    expect_vector_equals_plain(run, c.cw, c.ch, c.zoom);
  }
}

}  // namespace
}  // namespace morvix::render
