#include "morvix/common/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace morvix {
namespace {

TEST(VirtualClock, MovesOnlyWhenToldOrSleptOn) {
  VirtualClock clock(500);
  EXPECT_EQ(clock.now(), 500u);
  EXPECT_EQ(clock.now(), 500u);
  clock.sleep_for(100);
  EXPECT_EQ(clock.now(), 600u);
  clock.sleep_until(1'000);
  EXPECT_EQ(clock.now(), 1'000u);
  clock.sleep_until(900);  // a deadline in the past returns at once and never moves time back
  EXPECT_EQ(clock.now(), 1'000u);
  clock.advance(5);
  EXPECT_EQ(clock.now(), 1'005u);
  clock.set(42);
  EXPECT_EQ(clock.now(), 42u);
  EXPECT_EQ(VirtualClock().now(), 1'000'000'000u);
}

TEST(VirtualClock, ConcurrentSleepersNeverLoseTime) {
  VirtualClock clock(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&clock] {
      for (int i = 0; i < 10'000; ++i) clock.sleep_for(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.now(), 40'000u);

  // Racing deadlines: the clock ends at the latest one, whatever the order.
  threads.clear();
  for (uint64_t t = 0; t < 4; ++t)
    threads.emplace_back([&clock, t] {
      for (uint64_t i = 0; i < 10'000; ++i) clock.sleep_until(50'000 + i * 4 + t);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.now(), 50'000u + 9'999u * 4 + 3);
}

TEST(RealClock, FollowsTheMonotonicCounter) {
  EXPECT_EQ(qpc_freq(), 1'000'000'000u);
  RealClock& clock = RealClock::instance();
  const uint64_t a = clock.now();
  clock.sleep_for(2'000'000);
  const uint64_t b = qpc_now();
  EXPECT_GE(b - a, 2'000'000u);
  clock.sleep_until(b - 1);  // already past: returns
  EXPECT_GE(clock.now(), b);
}

}  // namespace
}  // namespace morvix
