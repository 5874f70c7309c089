/*
 * Supplies time in nanosecond ticks from two clocks: one reads CLOCK_MONOTONIC and really sleeps,
 * the other is an atomic counter that its callers move.
 */
#include "morvix/common/clock.h"

#include <time.h>

#include <cerrno>

namespace morvix {

uint64_t qpc_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t qpc_freq() { return 1'000'000'000ull; }

uint64_t RealClock::now() { return qpc_now(); }

void RealClock::sleep_until(uint64_t deadline) {
  timespec ts{static_cast<time_t>(deadline / 1'000'000'000ull),
              static_cast<long>(deadline % 1'000'000'000ull)};
  // The deadline is absolute, so a sleep cut short by a signal resumes with the same value and
  // adds no drift. A deadline already past returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void RealClock::sleep_for(uint64_t ns) { sleep_until(qpc_now() + ns); }

RealClock& RealClock::instance() {
  static RealClock clock;
  return clock;
}

uint64_t VirtualClock::now() { return now_.load(); }

void VirtualClock::sleep_until(uint64_t deadline) {
  uint64_t cur = now_.load();
  // Moves time forward only. A failed exchange reloads cur, so the loop ends if another thread has
  // already passed the deadline.
  while (deadline > cur && !now_.compare_exchange_weak(cur, deadline)) {
  }
}

void VirtualClock::sleep_for(uint64_t ns) { now_.fetch_add(ns); }
void VirtualClock::advance(uint64_t ns) { now_.fetch_add(ns); }
// Unlike sleep_until, this can also move time backwards.
void VirtualClock::set(uint64_t t) { now_.store(t); }

}  // namespace morvix
