#include <gtest/gtest.h>

#include "morvix/common/clock.h"
#include "morvix/input.h"

namespace morvix::input {
namespace {

// A pointer that moves one pixel a reading, stalls the clock once, and stops the sampler after
// a number of readings.
class ScriptedPointer final : public platform::PointerReader {
 public:
  ScriptedPointer(VirtualClock& clock, std::atomic<bool>& stop, int stall_at, int total)
      : clock_(clock), stop_(stop), stall_at_(stall_at), total_(total) {}
  platform::PointerState read() override {
    ++reads_;
    if (reads_ == stall_at_) clock_.advance(50'000'000);
    if (reads_ == total_) stop_ = true;
    return {reads_, 0, uint8_t(reads_ == 3 ? 4 : 0), true};
  }

 private:
  VirtualClock& clock_;
  std::atomic<bool>& stop_;
  int stall_at_, total_, reads_ = 0;
};

TEST(Sampler, StallRestartsFromNowWithoutABurst) {
  VirtualClock clock(1'000'000'000);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto list = std::make_shared<SampleList>();
  ScriptedPointer pointer(clock, *stop, 10, 30);
  run_sampler(stop, list, &pointer, clock);
  const auto& s = list->samples;
  ASSERT_EQ(s.size(), 30u);
  int short_gaps = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const int64_t gap = s[i].qpc - s[i - 1].qpc;
    if (i == 9) {
      EXPECT_EQ(gap, int64_t(kSamplePeriodNs) + 50'000'000);  // the stalled reading
    } else if (gap < int64_t(kSamplePeriodNs)) {
      ++short_gaps;  // a catch-up reading
    } else {
      EXPECT_EQ(gap, int64_t(kSamplePeriodNs)) << "reading " << i;
    }
  }
  // Only the one reading taken at once after the stall; a burst would be six.
  EXPECT_LE(short_gaps, 1);
  EXPECT_EQ(s[2].buttons, 4);
  EXPECT_EQ(s[4].x, 5);
}

TEST(Sampler, StopHandsBackTheReadingsOfAFailingPointer) {
  VirtualClock clock;
  // Without a pointer every read fails: (0, 0), no buttons, the counter still stamped.
  InputSampler sampler = start_sampler(nullptr, clock);
  while (true) {
    std::lock_guard lock(sampler.samples->mutex);
    if (sampler.samples->samples.size() >= 3) break;
  }
  auto samples = stop_sampler(std::move(sampler));
  ASSERT_GE(samples.size(), 3u);
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].x, 0);
    EXPECT_EQ(samples[i].buttons, 0);
    if (i > 0) {
      EXPECT_EQ(samples[i].qpc - samples[i - 1].qpc, int64_t(kSamplePeriodNs));
    }
  }
}

}  // namespace
}  // namespace morvix::input
