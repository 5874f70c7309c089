#include <gtest/gtest.h>

#include "morvix/input.h"

namespace morvix::input {
namespace {

// Readings are placed on the sampler's grid: reading i at start + i periods. Pauses are given in
// half periods so that a bound can lie between two readings or exactly on one.
struct Reading {
  int32_t x, y;
  uint8_t buttons;
};
struct Point {
  double periods;  // expected take time, in sampling periods
  int32_t x, y;
};
struct Click {
  double periods;
  const char* button;
  bool down;
};
struct Case {
  const char* name;
  std::vector<Reading> readings;
  std::vector<std::pair<int, int>> pauses_half;  // (start, end) in half periods from reading 0
  int start_index;                               // the first frame's reading
  std::vector<Point> points;
  std::vector<Click> clicks;
};

std::vector<Reading> resting(int n, uint8_t buttons = 0) {
  return std::vector<Reading>(n, {10, 20, buttons});
}
std::vector<Reading> moving(int n) {
  std::vector<Reading> r;
  for (int i = 0; i < n; ++i) r.push_back({i, 2 * i, 0});
  return r;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"resting cursor gives every fourth reading",
                 resting(12),
                 {},
                 0,
                 {{0, 10, 20}, {4, 10, 20}, {8, 10, 20}},
                 {}});
  out.push_back({"button held at the first reading gives only its release",
                 {{10, 20, 1}, {10, 20, 1}, {10, 20, 1}, {10, 20, 0}},
                 {},
                 0,
                 {{0, 10, 20}},
                 {{3, "left", false}}});
  {
    auto r = resting(8);
    r[3].buttons = 1;  // pressed and released inside the pause
    r[4].buttons = 0;
    out.push_back(
        {"press and release inside a pause give nothing", r, {{5, 11}}, 0, {{0, 10, 20}, {3, 10, 20}}, {}});
  }
  {
    auto r = resting(8, 0);
    for (int i = 3; i < 7; ++i) r[i].buttons = 1;  // pressed in the pause, released after it
    // Reading 6, the first after the pause (2.5 to 5.5), gives a point; 7 releases the button.
    out.push_back({"press inside a pause released after it gives only the release",
                   r,
                   {{5, 11}},
                   0,
                   {{0, 10, 20}, {3, 10, 20}},
                   {{4, "left", false}}});
  }
  out.push_back({"readings on a pause's bounds are processed",
                 moving(6),
                 {{4, 8}},
                 0,
                 {{0, 0, 0}, {1, 1, 2}, {2, 2, 4}, {2, 4, 8}, {3, 5, 10}},
                 {}});
  out.push_back({"readings before the first frame get t 0",
                 moving(5),
                 {},
                 3,
                 {{0, 0, 0}, {0, 1, 2}, {0, 2, 4}, {0, 3, 6}, {1, 4, 8}},
                 {}});
  out.push_back({"buttons changing together: left, right, middle",
                 {{1, 1, 0}, {1, 1, 7}, {1, 1, 2}},
                 {},
                 0,
                 {{0, 1, 1}},
                 {{1, "left", true},
                  {1, "right", true},
                  {1, "middle", true},
                  {2, "left", false},
                  {2, "middle", false}}});
  return out;
}

TEST(BuildEventsDoc, TableAtBothCounterRates) {
  for (uint64_t freq : {uint64_t(10'000'000), uint64_t(1'000'000'000)}) {
    const uint64_t period = freq / 120;
    const uint64_t base = 5 * freq;
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(freq));
      std::vector<InputSample> samples;
      for (size_t i = 0; i < c.readings.size(); ++i)
        samples.push_back(
            {int64_t(base + i * period), c.readings[i].x, c.readings[i].y, c.readings[i].buttons});
      std::vector<Pause> pauses;
      for (auto [s, e] : c.pauses_half) pauses.push_back({base + s * period / 2, base + e * period / 2});
      const uint64_t start = base + c.start_index * period;
      timeline::EventsDoc doc =
          build_events_doc(samples, start, freq, pauses, 1920, 1080, {0, 0, 1920, 1080});
      auto seconds = [&](double periods) { return periods * double(period) / double(freq); };
      ASSERT_EQ(doc.samples.size(), c.points.size());
      for (size_t i = 0; i < c.points.size(); ++i) {
        EXPECT_NEAR(doc.samples[i].t, seconds(c.points[i].periods), 1e-12) << "point " << i;
        EXPECT_EQ(doc.samples[i].x, c.points[i].x) << "point " << i;
        EXPECT_EQ(doc.samples[i].y, c.points[i].y) << "point " << i;
      }
      ASSERT_EQ(doc.clicks.size(), c.clicks.size());
      for (size_t i = 0; i < c.clicks.size(); ++i) {
        EXPECT_NEAR(doc.clicks[i].t, seconds(c.clicks[i].periods), 1e-9) << "click " << i;
        EXPECT_EQ(doc.clicks[i].button, c.clicks[i].button) << "click " << i;
        EXPECT_EQ(doc.clicks[i].down, c.clicks[i].down) << "click " << i;
      }
    }
  }
}

TEST(BuildEventsDoc, WindowOffsetsCentreTheFrameAndClamp) {
  const timeline::WindowInfo window{100, 100, 1000, 800};
  std::vector<InputSample> samples = {{1000, 107, 103, 0}, {2000, 5000, -50, 0}, {3000, -3000, 99999, 1}};
  timeline::EventsDoc doc = build_events_doc(samples, 1000, 1000, {}, 986, 793, window);
  EXPECT_EQ(doc.version, 1u);
  EXPECT_EQ(doc.sample_hz, 120u);
  EXPECT_EQ(doc.frame, (timeline::FrameInfo{986, 793}));
  EXPECT_EQ(doc.window, window);
  ASSERT_EQ(doc.samples.size(), 3u);
  EXPECT_EQ(doc.samples[0], (timeline::CursorPoint{0.0, 0, 0}));
  EXPECT_EQ(doc.samples[1], (timeline::CursorPoint{1.0, 986, 0}));
  EXPECT_EQ(doc.samples[2], (timeline::CursorPoint{2.0, 0, 793}));
  ASSERT_EQ(doc.clicks.size(), 1u);
  EXPECT_EQ(doc.clicks[0], (timeline::ClickEvent{2.0, 0, 793, "left", true}));
}

// A window moved during its take: each reading counts from where the window was then, so the
// click lands on the picture where it was made; a window moving under a still pointer moves the
// cursor on the picture; a reading without an origin counts from the first rectangle.
TEST(BuildEventsDoc, ReadingsFollowTheWindowWhereItWasThen) {
  const timeline::WindowInfo window{300, 100, 640, 360};
  using O = std::pair<int32_t, int32_t>;
  std::vector<InputSample> samples = {
      {1000, 400, 150, 0, true, O{300, 100}},
      // Moved by (-200, +80); the press at desktop (348, 366) is (248, 186) on the window.
      {2000, 348, 366, 1, true, O{100, 180}},
      {3000, 348, 366, 1, true, O{120, 180}},
      {4000, 348, 366, 0, true, std::nullopt},
  };
  timeline::EventsDoc doc = build_events_doc(samples, 1000, 1000, {}, 640, 360, window);
  EXPECT_EQ(doc.window, window);
  ASSERT_EQ(doc.samples.size(), 4u);
  EXPECT_EQ(doc.samples[0], (timeline::CursorPoint{0.0, 100, 50}));
  EXPECT_EQ(doc.samples[1], (timeline::CursorPoint{1.0, 248, 186}));
  EXPECT_EQ(doc.samples[2], (timeline::CursorPoint{2.0, 228, 186}));
  EXPECT_EQ(doc.samples[3], (timeline::CursorPoint{3.0, 48, 266}));
  ASSERT_EQ(doc.clicks.size(), 2u);
  EXPECT_EQ(doc.clicks[0], (timeline::ClickEvent{1.0, 248, 186, "left", true}));
  EXPECT_EQ(doc.clicks[1], (timeline::ClickEvent{3.0, 48, 266, "left", false}));
}

TEST(BuildEventsDoc, OffsetsOfFarDesktopsDoNotOverflow) {
  // 32-bit arithmetic would wrap here and put the cursor at the wrong edge.
  const timeline::WindowInfo window{2'000'000'000, 2'000'000'000, 4'000'000'000u, 100};
  std::vector<InputSample> samples = {{0, 2'000'000'000, 2'000'000'000, 0}};
  timeline::EventsDoc doc = build_events_doc(samples, 0, 1, {}, 100, 100, window);
  ASSERT_EQ(doc.samples.size(), 1u);
  EXPECT_EQ(doc.samples[0].x, 0);
  EXPECT_EQ(doc.samples[0].y, 0);
}

TEST(BuildEventsDoc, FailedReadingsAreNoPositionAndNoButtons) {
  // A pointer unknown at first (a stream that has not reported one yet), then known, then lost for
  // a while: the lost readings neither put the cursor at the corner nor release the held button.
  const uint64_t p = kSamplePeriodNs;
  std::vector<InputSample> samples = {{0, 0, 0, 0, false},
                                      {int64_t(p), 300, 200, 1, true},
                                      {int64_t(2 * p), 0, 0, 0, false},
                                      {int64_t(3 * p), 0, 0, 0, false},
                                      {int64_t(4 * p), 300, 200, 1, true},
                                      {int64_t(5 * p), 310, 200, 0, true}};
  timeline::EventsDoc doc = build_events_doc(samples, 0, 1'000'000'000, {}, 640, 480, {0, 0, 640, 480});
  ASSERT_EQ(doc.samples.size(), 2u);
  EXPECT_EQ(doc.samples[0].x, 300);
  EXPECT_EQ(doc.samples[1].x, 310);
  ASSERT_EQ(doc.clicks.size(), 1u);  // only the release; the press was the first known state
  EXPECT_FALSE(doc.clicks[0].down);
  EXPECT_EQ(doc.clicks[0].x, 310);

  // Never known (no cursor metadata): no samples at all.
  std::vector<InputSample> unknown(50, InputSample{int64_t(p), 0, 0, 0, false});
  doc = build_events_doc(unknown, 0, 1'000'000'000, {}, 640, 480, {0, 0, 640, 480});
  EXPECT_TRUE(doc.samples.empty());
  EXPECT_TRUE(doc.clicks.empty());
}

TEST(BuildEventsDoc, NoReadingsGiveAnEmptyDocument) {
  timeline::EventsDoc doc = build_events_doc({}, 0, 1'000'000'000, {}, 640, 480, {0, 0, 640, 480});
  EXPECT_TRUE(doc.samples.empty());
  EXPECT_TRUE(doc.clicks.empty());
}

}  // namespace
}  // namespace morvix::input
