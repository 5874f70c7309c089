#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "morvix/overlay.h"

namespace morvix::overlay {
namespace {

struct Canvas {
  uint32_t W, H;
  std::vector<uint8_t> px;
  Canvas(uint32_t w, uint32_t h, std::array<uint8_t, 4> fill = {40, 60, 80, 77})
      : W(w), H(h), px(size_t{w} * h * 4) {
    for (size_t i = 0; i < px.size(); i += 4) std::copy(fill.begin(), fill.end(), px.begin() + i);
  }
  std::array<uint8_t, 4> at(int64_t x, int64_t y) const {
    const uint8_t* p = px.data() + (y * W + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  void cursor(double x, double y, double h) { draw_cursor(px.data(), px.size(), W, H, x, y, h); }
  void ripple(double cx, double cy, double age) { draw_ripple(px.data(), px.size(), W, H, cx, cy, age); }
};

constexpr double kArrow = 26.112;  // 0.0102 of a 2560-pixel canvas

struct TrackCase {
  std::string name;
  std::vector<timeline::CursorPoint> samples;
  double t;
  std::optional<CursorPos> want;
};
void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.name; }

class CursorTrackTable : public testing::TestWithParam<TrackCase> {};

TEST_P(CursorTrackTable, GivesThePositionAtATime) {
  const TrackCase& c = GetParam();
  EXPECT_EQ(CursorTrack(c.samples).at(c.t), c.want);
}

const std::vector<timeline::CursorPoint> kTwo = {{1.0, 100, 10}, {2.0, 200, 30}};
const std::vector<timeline::CursorPoint> kFour = {{1.0, 100, 0}, {2.0, 200, 0}, {3.0, 400, 0}, {4.0, 0, 0}};
const std::vector<timeline::CursorPoint> kSameTime = {{1.0, 100, 0}, {1.0, 300, 0}, {2.0, 500, 0}};

INSTANTIATE_TEST_SUITE_P(Table, CursorTrackTable,
                         testing::Values(TrackCase{"empty", {}, 1.0, std::nullopt},
                                         TrackCase{"one_sample_before", {{5.0, 7, 8}}, 0.0, CursorPos{7, 8}},
                                         TrackCase{"one_sample_after", {{5.0, 7, 8}}, 9.0, CursorPos{7, 8}},
                                         TrackCase{"between", kTwo, 1.25, CursorPos{125, 15}},
                                         TrackCase{"before_first", kTwo, 0.5, CursorPos{100, 10}},
                                         TrackCase{"after_last", kTwo, 3.0, CursorPos{200, 30}},
                                         TrackCase{"inner_sample_exactly", kFour, 2.0, CursorPos{200, 0}},
                                         TrackCase{"inner_sample_exactly_3", kFour, 3.0, CursorPos{400, 0}},
                                         TrackCase{"last_span", kFour, 3.5, CursorPos{200, 0}},
                                         // A tie moves forward: the later of two samples at one time wins.
                                         TrackCase{"samples_at_one_time", kSameTime, 1.5, CursorPos{400, 0}}),
                         [](const auto& info) { return info.param.name; });

TEST(CursorTrack, KeepsEverySampleInDocumentOrder) {
  const CursorTrack track(kSameTime);
  EXPECT_EQ(track.t(), (std::vector<double>{1.0, 1.0, 2.0}));
  EXPECT_EQ(track.x(), (std::vector<double>{100, 300, 500}));
  EXPECT_EQ(track.y(), (std::vector<double>{0, 0, 0}));
}

TEST(DrawCursor, WhiteArrowWithDarkOutline) {
  Canvas c(60, 60, {255, 255, 255, 77});
  c.cursor(10, 20, kArrow);
  // Grid cell (15, 3) lies well inside the arrow, cell (5, 15) well outside it.
  EXPECT_EQ(c.at(10 + 3, 20 + 15), (std::array<uint8_t, 4>{255, 255, 255, 77}));
  EXPECT_EQ(c.at(10 + 15, 20 + 5), (std::array<uint8_t, 4>{255, 255, 255, 77}));
  // Cell (18, 10) lies below the arrow's shoulder (v = 0.68) with no coverage of its own; its
  // brightest neighbour, cell (17, 9), has 6 of 9 samples inside, so its outline is 6 / 9.
  const float ao = 0.55f * (6.0f / 9.0f);
  auto dark = [&](float k) { return static_cast<uint8_t>(255.0f * (1.0f - ao) + k * ao); };
  EXPECT_EQ(c.at(10 + 10, 20 + 18), (std::array<uint8_t, 4>{dark(18), dark(14), dark(12), 77}));
  // The outline shows on a white canvas only where the arrow does not cover: something got darker.
  int darker = 0;
  for (uint32_t y = 0; y < 60; ++y)
    for (uint32_t x = 0; x < 60; ++x) darker += c.at(x, y)[0] < 255;
  EXPECT_GT(darker, 20);
}

TEST(DrawCursor, OutlineStaysRightOfAndBelowTheTip) {
  Canvas c(60, 60);
  const Canvas before = c;
  c.cursor(10, 20, kArrow);
  for (uint32_t y = 0; y < 60; ++y)
    for (uint32_t x = 0; x < 60; ++x)
      if (y < 20 || x < 10) {
        ASSERT_EQ(c.at(x, y), before.at(x, y)) << x << "," << y;
      }
  // The tip's own pixel is drawn, and alpha is never written.
  EXPECT_NE(c.at(10, 20), before.at(10, 20));
  for (size_t i = 3; i < c.px.size(); i += 4) ASSERT_EQ(c.px[i], 77);
}

TEST(DrawCursor, FractionOfTheTipPositionIsDropped) {
  Canvas whole(60, 60), fraction(60, 60);
  whole.cursor(10, 20, kArrow);
  fraction.cursor(10.7, 20.9, kArrow);
  EXPECT_EQ(whole.px, fraction.px);
}

// Drawing clipped by a canvas edge equals the same drawing on a larger canvas, cut out.
void expect_clipped_like(const Canvas& small, const Canvas& large, int64_t dx, int64_t dy) {
  for (uint32_t y = 0; y < small.H; ++y)
    for (uint32_t x = 0; x < small.W; ++x)
      ASSERT_EQ(small.at(x, y), large.at(x + dx, y + dy)) << x << "," << y;
}

TEST(DrawCursor, TipOffTheTopLeftCorner) {
  Canvas small(40, 40), large(45, 45);
  small.cursor(-5, -5, kArrow);
  large.cursor(0, 0, kArrow);
  expect_clipped_like(small, large, 5, 5);
  EXPECT_NE(small.at(1, 10), Canvas(1, 1).at(0, 0));  // part of the arrow shows
}

TEST(DrawCursor, TipNearTheRightEdgeDoesNotWrap) {
  Canvas small(40, 40), large(80, 40);
  small.cursor(35, 5, kArrow);
  large.cursor(35, 5, kArrow);
  // Nothing wraps into the start of the next rows.
  expect_clipped_like(small, large, 0, 0);
  // And near the bottom edge, nothing goes past the buffer's end.
  Canvas bottom(40, 12);
  bottom.cursor(30, 5, kArrow);
  Canvas tall(40, 40);
  tall.cursor(30, 5, kArrow);
  expect_clipped_like(bottom, tall, 0, 0);
}

TEST(DrawCursor, NothingForDegenerateInput) {
  const double nan = std::nan("");
  for (auto [x, y, h] :
       {std::array{10.0, 10.0, 0.0}, std::array{10.0, 10.0, -5.0}, std::array{nan, 10.0, 20.0},
        std::array{10.0, nan, 20.0}, std::array{10.0, 10.0, nan}, std::array{1e300, 10.0, 20.0},
        std::array{-1e300, -1e300, 20.0}, std::array{100.0, 10.0, 20.0}}) {
    Canvas c(60, 60);
    const Canvas before = c;
    c.cursor(x, y, h);
    EXPECT_EQ(c.px, before.px) << x << " " << y << " " << h;
  }
}

TEST(DrawCursor, HugeArrowOnlyVisitsTheFrame) {
  // An arrow far larger than the frame: the frame is covered by its interior, drawn without
  // building a grid of the arrow's size.
  Canvas c(20, 20);
  c.cursor(0, 0, 1e12);
  EXPECT_EQ(c.at(0, 19), (std::array<uint8_t, 4>{255, 255, 255, 77}));
}

TEST(DrawCursor, ShortBufferIsRespected) {
  // The buffer ends in the middle of row 30: pixels past it are skipped, not written.
  std::vector<uint8_t> buf(60 * 30 * 4 + 8, 40);
  std::vector<uint8_t> guard(64, 1);
  buf.insert(buf.end(), guard.begin(), guard.end());
  draw_cursor(buf.data(), 60 * 30 * 4 + 8, 60, 60, 0, 10, kArrow);
  EXPECT_TRUE(std::equal(guard.begin(), guard.end(), buf.end() - 64));
}

TEST(DrawRipple, RingAtItsRadius) {
  Canvas c(1000, 200, {0, 0, 0, 77});
  c.ripple(500, 100, 0.0);
  // Age 0: radius 0.006 x 1000 = 6, half thickness max(1.2, 2) = 2, strength 0.8.
  EXPECT_EQ(c.at(506, 100), (std::array<uint8_t, 4>{204, 204, 204, 77}));
  EXPECT_EQ(c.at(500, 94), (std::array<uint8_t, 4>{204, 204, 204, 77}));
  EXPECT_EQ(c.at(507, 100), (std::array<uint8_t, 4>{102, 102, 102, 77}));  // d = 1: half of it
  EXPECT_EQ(c.at(508, 100), (std::array<uint8_t, 4>{0, 0, 0, 77}));        // d = w: nothing
  EXPECT_EQ(c.at(500, 100), (std::array<uint8_t, 4>{0, 0, 0, 77}));        // the centre stays
  // Age 0.25: radius 18 and strength 0.4.
  Canvas later(1000, 200, {0, 0, 0, 77});
  later.ripple(500, 100, 0.25);
  EXPECT_EQ(later.at(500, 118), (std::array<uint8_t, 4>{102, 102, 102, 77}));
  EXPECT_EQ(later.at(506, 100), (std::array<uint8_t, 4>{0, 0, 0, 77}));
}

TEST(DrawRipple, HalfThicknessFollowsTheWidth) {
  // W = 2560: radius 15.36 and half thickness 3.072 at the press.
  Canvas c(2560, 40, {0, 0, 0, 77});
  c.ripple(100, 20, 0.0);
  const float a = static_cast<float>(1.0 - (116 - 115.36) / 3.072) * 0.8f;
  EXPECT_EQ(c.at(116, 20)[0], static_cast<uint8_t>(255.0f * a));
  EXPECT_EQ(c.at(118, 20)[0],
            static_cast<uint8_t>(255.0f * static_cast<float>(1.0 - (118 - 115.36) / 3.072) * 0.8f));
  EXPECT_EQ(c.at(119, 20)[0], 0);
}

TEST(DrawRipple, OutsideItsHalfSecondNothingChanges) {
  for (double age : {0.5, -0.1, 0.6, std::nan("")}) {
    Canvas c(200, 100);
    const Canvas before = c;
    c.ripple(100, 50, age);
    EXPECT_EQ(c.px, before.px) << age;
  }
  for (double cx : {std::nan(""), 1e300, -1e300, 5000.0}) {
    Canvas c(200, 100);
    const Canvas before = c;
    c.ripple(cx, 50, 0.1);
    EXPECT_EQ(c.px, before.px) << cx;
  }
}

TEST(DrawRipple, CutAtTheTopLeftCorner) {
  Canvas c(1000, 200, {0, 0, 0, 77});
  c.ripple(0, 0, 0.0);
  EXPECT_EQ(c.at(6, 0), (std::array<uint8_t, 4>{204, 204, 204, 77}));
  EXPECT_EQ(c.at(0, 6), (std::array<uint8_t, 4>{204, 204, 204, 77}));
  // Nothing beyond the ring's reach, and nothing wrapped to the end of a row.
  for (uint32_t y = 0; y < 200; ++y)
    for (uint32_t x = 0; x < 1000; ++x)
      if (x > 8 || y > 8) {
        ASSERT_EQ(c.at(x, y)[0], 0) << x << "," << y;
      }
}

TEST(DrawRipple, ShortBufferIsRespected) {
  std::vector<uint8_t> buf(100 * 50 * 4, 0);
  draw_ripple(buf.data(), 100 * 10 * 4, 100, 50, 50, 10, 0.0);  // only the first 10 rows may change
  for (size_t i = 100 * 10 * 4; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0) << i;
  EXPECT_NE(std::count(buf.begin(), buf.end(), 0), static_cast<long>(buf.size()));
}

// The rows a drawing may change hold every row it changes, wherever the cursor or the ring lies:
// inside, across each edge, off the canvas, at fractional positions, for a ring of any age.
TEST(DrawnRows, HoldEveryRowTheDrawingChanges) {
  struct Case {
    double x, y, h_or_age;
    bool ripple;
  } cases[] = {
      {50.3, 40.7, 11.0, false}, {10.0, -6.5, 12.0, false},  {70.0, 93.2, 12.0, false},
      {-3.0, 0.0, 25.5, false},  {20.0, 150.0, 12.0, false}, {60.0, 50.0, 0.0, true},
      {60.5, 3.25, 0.25, true},  {30.0, 98.9, 0.45, true},   {40.0, -20.0, 0.4, true},
  };
  for (const Case& c : cases) {
    Canvas before(120, 100), after(120, 100);
    RowSpan rows;
    if (c.ripple) {
      after.ripple(c.x, c.y, c.h_or_age);
      rows = ripple_rows(after.W, after.H, c.y, c.h_or_age);
    } else {
      after.cursor(c.x, c.y, c.h_or_age);
      rows = cursor_rows(after.H, c.y, c.h_or_age);
    }
    ASSERT_LE(rows.first, rows.last);
    ASSERT_LE(rows.last, after.H);
    bool changed = false;
    for (uint32_t y = 0; y < after.H; ++y) {
      const bool differs =
          !std::equal(after.px.begin() + y * after.W * 4, after.px.begin() + (y + 1) * after.W * 4,
                      before.px.begin() + y * before.W * 4);
      changed = changed || differs;
      if (differs) {
        EXPECT_TRUE(y >= rows.first && y < rows.last) << c.x << "," << c.y << " row " << y;
      }
    }
    // Each case draws something, so the spans are held against real drawings.
    EXPECT_EQ(changed, c.y > -15.0 && c.y < 120.0) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace morvix::overlay
