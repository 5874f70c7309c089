#include "morvix/timeline/zoom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zoom_cases_helpers.h"

namespace morvix::timeline {
namespace {

ClickEvent press(double t, int x, int y, const char* button = "left") { return {t, x, y, button, true}; }
ClickEvent release(double t, int x, int y, const char* button = "left") { return {t, x, y, button, false}; }

struct FromClicksCase {
  std::string name;
  FrameInfo frame;
  std::vector<ClickEvent> clicks;
  std::vector<ClickGroup> groups;
  std::vector<Keyframe> keyframes;
};
// Test names show the case name, not the bytes of the case.
inline void PrintTo(const FromClicksCase& c, std::ostream* os) { *os << c.name; }

// One press at t 1.0 at (100, 100) in 1920 x 1080, worked by hand from the rule in double
// arithmetic: the zoom-in starts at C = max(1.0 - 0.05, 0 + 0.02) = 0.95 and ends at D = C + 0.4;
// the hold ends at E = max(1.0 + 0.55, D + 0.3) = D + 0.3 (1.65 against 1.55); the zoom-out ends at
// E + 0.4. At zoom 1.9 the view is 1920 / 1.9 by 1080 / 1.9, so (100, 100) clamps to half of it.
// The shortest forms of these doubles are the ones below (D + 0.3 is 1.6500000000000001).
constexpr double kFocusX = 1920 / 1.9 * 0.5;  // 505.263...
constexpr double kFocusY = 1080 / 1.9 * 0.5;  // 284.210...
constexpr double kD = 0.95 + 0.4;
constexpr double kE = kD + 0.3;
const std::vector<Keyframe> kOnePress = {{0.001, 960, 540, 1},
                                         {0.95, 960, 540, 1},
                                         {kD, kFocusX, kFocusY, 1.9},
                                         {kE, kFocusX, kFocusY, 1.9},
                                         {kE + 0.4, 960, 540, 1}};

std::vector<Keyframe> then(std::vector<Keyframe> head, const std::vector<Keyframe>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class FromClicks : public ::testing::TestWithParam<FromClicksCase> {};

TEST_P(FromClicks, BuildsGroupsAndKeyframes) {
  const FromClicksCase& c = GetParam();
  EventsDoc doc;
  doc.frame = c.frame;
  doc.clicks = c.clicks;
  const CameraTrack track = CameraTrack::from_clicks(doc);
  EXPECT_EQ(track.groups, c.groups);
  EXPECT_EQ(track.keyframes, c.keyframes);
  EXPECT_EQ(track.width, c.frame.width);
  EXPECT_EQ(track.height, c.frame.height);
  for (size_t i = 1; i < track.keyframes.size(); ++i)
    EXPECT_LT(track.keyframes[i - 1].t, track.keyframes[i].t);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FromClicks,
    ::testing::Values(FromClicksCase{"no_clicks", {1920, 1080}, {}, {}, {{0, 960, 540, 1}}},
                      // Releases alone make no group; the lone keyframe keeps time 0 (no spacing pass).
                      FromClicksCase{"releases_only",
                                     {1920, 1080},
                                     {release(1, 5, 5), release(2, 5, 5, "right")},
                                     {},
                                     {{0, 960, 540, 1}}},
                      FromClicksCase{"odd_frame_halves", {1919, 1079}, {}, {}, {{0, 959.5, 539.5, 1}}},
                      FromClicksCase{"one_press",
                                     {1920, 1080},
                                     {press(1, 100, 100), release(1.1, 100, 100)},
                                     {{1, 1, 100, 100, 1}},
                                     kOnePress},
                      // 2.5 s after and exactly 150 px (90, 120) from the mean: both bounds inclusive.
                      FromClicksCase{"joins_at_both_bounds",
                                     {1920, 1080},
                                     {press(1.0, 100, 100), press(3.5, 190, 220)},
                                     {{1, 3.5, 145, 160, 2}},
                                     {{0.001, 960, 540, 1},
                                      {0.95, 960, 540, 1},
                                      {1.35, 505.2631578947369, 284.2105263157895, 1.9},
                                      {4.05, 505.2631578947369, 284.2105263157895, 1.9},
                                      {4.45, 960, 540, 1}}},
                      FromClicksCase{
                          "one_ulp_late_starts_a_group",
                          {1920, 1080},
                          {press(1.0, 100, 100), press(std::nextafter(3.5, 4.0), 190, 220)},
                          {{1, 1, 100, 100, 1}, {3.5000000000000004, 3.5000000000000004, 190, 220, 1}},
                          then(kOnePress, {{3.4500000000000006, 960, 540, 1},
                                           {3.8500000000000005, 505.2631578947369, 284.2105263157895, 1.9},
                                           {4.15, 505.2631578947369, 284.2105263157895, 1.9},
                                           {4.550000000000001, 960, 540, 1}})},
                      FromClicksCase{"a_pixel_too_far_starts_a_group",
                                     {1920, 1080},
                                     {press(1.0, 100, 100), press(3.5, 190, 221)},
                                     {{1, 1, 100, 100, 1}, {3.5, 3.5, 190, 221, 1}},
                                     then(kOnePress, {{3.45, 960, 540, 1},
                                                      {3.85, 505.2631578947369, 284.2105263157895, 1.9},
                                                      {4.15, 505.2631578947369, 284.2105263157895, 1.9},
                                                      {4.550000000000001, 960, 540, 1}})},
                      // A' is near A, but only B's group is compared.
                      FromClicksCase{"latest_group_only",
                                     {1920, 1080},
                                     {press(1, 400, 400), press(2, 1400, 400), press(3, 410, 400)},
                                     {{1, 1, 400, 400, 1}, {2, 2, 1400, 400, 1}, {3, 3, 410, 400, 1}},
                                     {{0.001, 960, 540, 1},
                                      {0.95, 960, 540, 1},
                                      {1.35, 505.2631578947369, 400, 1.9},
                                      {1.6500000000000001, 505.2631578947369, 400, 1.9},
                                      {2.0500000000000003, 960, 540, 1},
                                      {2.0700000000000003, 960, 540, 1},
                                      {2.47, 1400, 400, 1.9},
                                      {2.77, 1400, 400, 1.9},
                                      {3.17, 960, 540, 1},
                                      {3.19, 960, 540, 1},
                                      {3.59, 505.2631578947369, 400, 1.9},
                                      {3.8899999999999997, 505.2631578947369, 400, 1.9},
                                      {4.29, 960, 540, 1}}},
                      // Presses of every button count, releases never; three presses zoom further.
                      FromClicksCase{"all_buttons_large_zoom",
                                     {1920, 1080},
                                     {press(1.0, 800, 500), release(1.1, 800, 500),
                                      press(2.0, 850, 520, "right"), release(2.1, 850, 520, "right"),
                                      press(3.2, 820, 560, "middle"), release(3.3, 820, 560, "middle")},
                                     {{1, 3.2, 823.3333333333334, 526.6666666666666, 3}},
                                     {{0.001, 960, 540, 1},
                                      {0.95, 960, 540, 1},
                                      {1.35, 823.3333333333334, 526.6666666666666, 2.4},
                                      {3.75, 823.3333333333334, 526.6666666666666, 2.4},
                                      {4.15, 960, 540, 1}}},
                      // The zoom-in cannot start before 0.02 s into the take.
                      FromClicksCase{"early_first_press",
                                     {1920, 1080},
                                     {press(0.01, 100, 100)},
                                     {{0.01, 0.01, 100, 100, 1}},
                                     {{0.001, 960, 540, 1},
                                      {0.02, 960, 540, 1},
                                      {0.42000000000000004, 505.2631578947369, 284.2105263157895, 1.9},
                                      {0.72, 505.2631578947369, 284.2105263157895, 1.9},
                                      {1.12, 960, 540, 1}}},
                      // The second group waits for the first zoom-out (2.05) plus 0.02.
                      FromClicksCase{"second_group_pushed_back",
                                     {1920, 1080},
                                     {press(1.0, 100, 100), press(1.5, 600, 100)},
                                     {{1, 1, 100, 100, 1}, {1.5, 1.5, 600, 100, 1}},
                                     then(kOnePress, {{2.0700000000000003, 960, 540, 1},
                                                      {2.47, 600, 284.2105263157895, 1.9},
                                                      {2.77, 600, 284.2105263157895, 1.9},
                                                      {3.17, 960, 540, 1}})},
                      FromClicksCase{"odd_frame_corner_press",
                                     {1919, 1079},
                                     {press(5, 1900, 1070)},
                                     {{5, 5, 1900, 1070, 1}},
                                     {{0.001, 959.5, 539.5, 1},
                                      {4.95, 959.5, 539.5, 1},
                                      {5.3500000000000005, 1414, 795.0526315789473, 1.9},
                                      {5.65, 1414, 795.0526315789473, 1.9},
                                      {6.050000000000001, 959.5, 539.5, 1}}}),
    [](const ::testing::TestParamInfo<FromClicksCase>& info) { return info.param.name; });

TEST(ClampFocus, KeepsTheZoomedViewInsideTheFrame) {
  struct Case {
    uint32_t w, h;
    double x, y, zoom;
    Focus want;
  };
  const Case cases[] = {
      {1920, 1080, 5, 3000, 1.0, {960, 540, 1.0}},  // zoom 1: the centre, whatever the point
      {1920, 1080, 5, 3000, 0.5, {960, 540, 0.5}},  // zoomed out: still the centre
      {0, 1080, 100, 100, 2.0, {0, 270, 2.0}},      // a zero dimension centres on 0
      {1920, 0, 100, 100, 2.0, {480, 0, 2.0}},
      {1920, 1080, 1000, 500, 2.0, {1000, 500, 2.0}},   // inside: unchanged
      {1920, 1080, 1900, 1070, 2.0, {1440, 810, 2.0}},  // clamped high
      {1920, 1080, -50, -50, 2.0, {480, 270, 2.0}},     // clamped low
      {1919, 1079, 0, 0, 1.0, {959.5, 539.5, 1.0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_focus(c.w, c.h, c.x, c.y, c.zoom), c.want)
        << c.w << "x" << c.h << " at " << c.x << "," << c.y;
  }
}

TEST(Eval, EasesBetweenKeyframes) {
  CameraTrack track{{{1.0, 0, 0, 1}, {2.0, 16, 32, 3}, {4.0, 16, 32, 3}}, {}, 640, 480};
  struct Case {
    double t;
    Focus want;
  };
  const Case cases[] = {
      {0.0, {0, 0, 1}},         // before the first keyframe
      {1.0, {0, 0, 1}},         // at it
      {1.25, {1, 2, 1.125}},    // p 0.25: 4p^3 = 1/16
      {1.5, {8, 16, 2}},        // p 0.5 takes the second branch: e = 0.5
      {1.75, {15, 30, 2.875}},  // p 0.75: 1 - 0.5^3 / 2 = 15/16
      {2.0, {16, 32, 3}},       // at a keyframe
      {3.0, {16, 32, 3}},       // a hold
      {9.0, {16, 32, 3}},       // after the last keyframe
  };
  for (const Case& c : cases) EXPECT_EQ(track.eval(c.t), c.want) << "t " << c.t;
}

TEST(Eval, NeverDividesBySpansBelowTheMinimum) {
  // 2^-21 s apart: the span counts as 1e-6, so at b's own time the blend is not finished.
  const double b_t = 1.0 + std::ldexp(1.0, -21);
  CameraTrack track{{{1.0, 0, 0, 1}, {b_t, 100, 0, 1}}, {}, 640, 480};
  // p = 2^-21 / 1e-6 = 0.476837158203125 (first branch), e = 4p^3.
  EXPECT_DOUBLE_EQ(track.eval(b_t).cx, 100 * 0.4336808689942018);
  EXPECT_EQ(track.eval(b_t + 1e-9).cx, 100.0);  // past the last keyframe
}

// The rule as written, a plain walk over the pairs, against the bisection that eval uses.
Focus eval_by_walking(const CameraTrack& track, double t) {
  const auto& kf = track.keyframes;
  if (t <= kf.front().t) return {kf.front().cx, kf.front().cy, kf.front().zoom};
  for (size_t i = 0; i + 1 < kf.size(); ++i) {
    const Keyframe& a = kf[i];
    const Keyframe& b = kf[i + 1];
    if (a.t <= t && t <= b.t) {
      const double p = std::clamp((t - a.t) / std::max(b.t - a.t, 1e-6), 0.0, 1.0);
      const double e =
          p < 0.5 ? 4.0 * p * p * p : 1.0 - (2.0 - 2.0 * p) * (2.0 - 2.0 * p) * (2.0 - 2.0 * p) / 2.0;
      return {a.cx + (b.cx - a.cx) * e, a.cy + (b.cy - a.cy) * e, a.zoom + (b.zoom - a.zoom) * e};
    }
  }
  return {kf.back().cx, kf.back().cy, kf.back().zoom};
}

TEST(Eval, BisectionAgreesWithThePlainWalk) {
  EventsDoc doc;
  doc.frame = {1920, 1080};
  uint32_t s = 12345;
  auto next = [&s](uint32_t mod) {
    s = s * 1103515245u + 12345u;
    return static_cast<int32_t>((s >> 8) % mod);
  };
  for (int i = 0; i < 400; ++i) doc.clicks.push_back(press(i * 0.7, next(1920), next(1080), "left"));
  const CameraTrack track = CameraTrack::from_clicks(doc);
  std::vector<double> times = {-1.0, 0.0, 1e9};
  for (const Keyframe& k : track.keyframes) {
    times.push_back(k.t);
    times.push_back(std::nextafter(k.t, -1.0));
    times.push_back(std::nextafter(k.t, 1e9));
  }
  for (int i = 0; i < 20000; ++i) times.push_back(i * 0.0173);
  for (double t : times) ASSERT_EQ(track.eval(t), eval_by_walking(track, t)) << "t " << t;
  EXPECT_EQ(track.eval(std::nan("")), eval_by_walking(track, std::nan("")));
}

TEST(Eval, EmptyTrackShowsTheWholeFrame) {
  CameraTrack track{{}, {}, 1919, 1079};
  EXPECT_EQ(track.eval(3.0), (Focus{959.5, 539.5, 1.0}));
}

// The shared fixture of zoom-track cases: the preview page's own evaluation is checked against
// the same file, so the two implementations cannot drift apart.
TEST(ZoomFixture, MatchesTheCode) {
  const std::filesystem::path path = std::filesystem::path(MORVIX_FIXTURES) / "zoom_track_cases.json";
  const std::string generated = testing_zoom::fixture_text();
  if (std::getenv("MORVIX_WRITE_FIXTURES")) testing_zoom::write_fixture(path, generated);
  const std::string stored = testing_zoom::read_text(path);
  EXPECT_EQ(stored, generated)
      << "regenerate with MORVIX_WRITE_FIXTURES=1 test_timeline --gtest_filter=ZoomFixture.*";
  // Independently of the text: every stored case still holds against the code.
  testing_zoom::check_fixture(stored);
}

}  // namespace
}  // namespace morvix::timeline
