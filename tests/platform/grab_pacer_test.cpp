// The capture's pacing of grabs, against a source that changes on its own schedule and grabs that
// take as long as the case says (the capture thread sees each change at once, and waits for the
// pacer when it says so, as the X11 capture does).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "morvix/platform/screen_capture.h"

namespace morvix::platform {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t k60Hz = 16'666'667;

struct Grab {
  uint64_t start = 0;
  uint64_t picture = 0;  // the newest change at the start
  uint64_t lag = 0;      // from that change to the start
};

// Grabs of a source whose picture k appears at first + k * period, until `until`; grab n lasts
// duration(n), and the capture looks again once it is over.
std::vector<Grab> run_capture(uint64_t first, uint64_t period, uint64_t until,
                              const std::function<uint64_t(size_t)>& duration) {
  GrabPacer pacer;
  std::vector<Grab> grabs;
  uint64_t busy_until = 0;
  uint64_t next = 0;  // the first picture not grabbed yet
  while (first + next * period < until) {
    uint64_t t = std::max(first + next * period, busy_until);
    if (!pacer.try_start(t)) {
      t += pacer.wait(t);
      EXPECT_TRUE(pacer.try_start(t)) << "not due when the pacer said";
    }
    const uint64_t picture = (t - first) / period;
    grabs.push_back({t, picture, t - (first + picture * period)});
    busy_until = t + duration(grabs.size() - 1);
    next = picture + 1;
  }
  return grabs;
}

TEST(GrabPacer, AGrabHeldUpLeavesTheNextOnesAtTheirChanges) {
  // A 60 a second source: a grab that starts late must not make the ones after it trail their
  // changes, or their phase slides across the recording's slots for dozens of pictures.
  struct Case {
    const char* name;
    size_t slow;       // the grab that takes long
    uint64_t lasts;    // how long it takes
    size_t caught_up;  // from this grab on, each starts at its change
  };
  const Case cases[] = {
      {"the first grab sets up the transfer (20 ms)", 0, 20 * kMs, 2},
      {"a grab held up by 12 ms", 30, 12 * kMs, 32},
      {"a grab held up for longer than a picture (30 ms)", 30, 30 * kMs, 32},
      {"a grab held up by 60 ms", 30, 60 * kMs, 32},
  };
  for (const Case& c : cases) {
    const auto grabs =
        run_capture(3 * kMs, k60Hz, 2'000 * kMs, [&](size_t n) { return n == c.slow ? c.lasts : kMs; });
    ASSERT_GT(grabs.size(), c.caught_up + 60) << c.name;
    for (size_t n = c.caught_up; n < grabs.size(); ++n) {
      EXPECT_EQ(grabs[n].lag, 0u) << c.name << ": grab " << n << " of picture " << grabs[n].picture;
      EXPECT_EQ(grabs[n].picture, grabs[n - 1].picture + 1) << c.name << ": grab " << n;
    }
  }
}

TEST(GrabPacer, ContinuousChangesAreGrabbedAboutOncePerInterval) {
  // A change every millisecond: grabs follow the interval, and the ones after a held-up grab catch
  // up without ever exceeding two more than the whole intervals of any stretch.
  struct Case {
    const char* name;
    std::function<uint64_t(size_t)> duration;
  };
  const Case cases[] = {
      {"quick grabs", [](size_t) { return kMs; }},
      {"every tenth held up 10 ms", [](size_t n) { return n % 10 == 0 ? 10 * kMs : kMs; }},
      {"every fifth held up 40 ms", [](size_t n) { return n % 5 == 0 ? 40 * kMs : kMs; }},
      {"grabs longer than the interval", [](size_t) { return 20 * kMs; }},
  };
  const uint64_t span = 2'000 * kMs;
  for (const Case& c : cases) {
    const auto grabs = run_capture(0, kMs, span, c.duration);
    for (size_t i = 0; i < grabs.size(); ++i) {
      for (size_t j = i + 1; j < grabs.size(); ++j) {
        const uint64_t stretch = grabs[j].start - grabs[i].start;
        ASSERT_LE(j - i + 1, stretch / kMinFrameIntervalNs + 2) << c.name << ": grabs " << i << " to " << j;
      }
    }
    // And no fewer than grabs held the interval apart, or their own length when longer, would give.
    uint64_t cycles = 0;
    for (size_t n = 0; n < grabs.size(); ++n) cycles += std::max(c.duration(n), kMinFrameIntervalNs);
    EXPECT_GE(grabs.size() + 1, span * grabs.size() / cycles) << c.name;
  }
}

}  // namespace
}  // namespace morvix::platform
