// The recording's common clock, and the Clock that everything which paces or measures time takes.
#pragma once

#include <atomic>
#include <cstdint>

// The root namespace, not morvix::common: every module uses these names unqualified.
namespace morvix {

// CLOCK_MONOTONIC in nanoseconds; the performance counter of a recording.
uint64_t qpc_now();
// Ticks per second of qpc_now(): 1e9.
uint64_t qpc_freq();

// Anything that paces or measures time takes a Clock, so tests can drive it.
class Clock {
 public:
  virtual ~Clock() = default;
  // Counter value in ticks of qpc_freq() (nanoseconds).
  virtual uint64_t now() = 0;
  virtual void sleep_until(uint64_t deadline) = 0;
  virtual void sleep_for(uint64_t ns) = 0;
};

class RealClock final : public Clock {
 public:
  uint64_t now() override;
  void sleep_until(uint64_t deadline) override;
  void sleep_for(uint64_t ns) override;
  static RealClock& instance();
};

// A clock that moves only when told to or when slept on; thread-safe.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(uint64_t start = 1'000'000'000) : now_(start) {}
  uint64_t now() override;
  void sleep_until(uint64_t deadline) override;  // jumps forward to the deadline
  void sleep_for(uint64_t ns) override;          // jumps forward by ns
  void advance(uint64_t ns);
  void set(uint64_t t);

 private:
  std::atomic<uint64_t> now_;
};

}  // namespace morvix
