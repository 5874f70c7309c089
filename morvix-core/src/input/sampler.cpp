#include <cstdio>
#include <cstring>

#include "morvix/common/clock.h"
#include "morvix/common/warn.h"
#include "morvix/input.h"
#include "morvix/platform/backend.h"

namespace morvix::input {

namespace {

constexpr size_t kInitialCapacity = 7200;  // one minute of readings
constexpr size_t kStackSize = 2u << 20;

struct ThreadArgs {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<SampleList> samples;
  std::unique_ptr<platform::PointerReader> pointer;
  bool open_pointer = false;                 // the pointer's connection belongs to the sampler's own thread
  std::optional<platform::WindowId> window;  // a window take's window, followed by the pointer reader
  Clock* clock = nullptr;
};

void* thread_main(void* raw) {
  std::unique_ptr<ThreadArgs> args(static_cast<ThreadArgs*>(raw));
  try {
    if (args->open_pointer) {
      auto reader = platform::backend().pointer(args->window);
      if (reader)
        args->pointer = std::move(*reader);
      else
        warn(std::string(kWarningPrefix) + "无法读取鼠标：" + reader.error().message());
    }
    run_sampler(std::move(args->stop), std::move(args->samples), args->pointer.get(), *args->clock);
  } catch (...) {
    // A failure ends only the sampler; what it gathered still counts.
  }
  return nullptr;
}

InputSampler start(std::unique_ptr<ThreadArgs> args) {
  InputSampler s;
  s.stop = std::make_shared<std::atomic<bool>>(false);
  s.samples = std::make_shared<SampleList>();
  s.samples->samples.reserve(kInitialCapacity);
  args->stop = s.stop;
  args->samples = s.samples;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_t tid;
  ThreadArgs* raw = args.release();
  const int err = pthread_create(&tid, &attr, thread_main, raw);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete raw;
    warn(std::string(kWarningPrefix) + "无法启动输入采样线程：" + std::strerror(err));
    return s;
  }
  s.thread = tid;
  return s;
}

}  // namespace

void run_sampler(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SampleList> samples,
                 platform::PointerReader* pointer, Clock& clock) {
  uint64_t next = clock.now();
  while (!stop->load(std::memory_order_relaxed)) {
    platform::PointerState p;
    if (pointer != nullptr) p = pointer->read();
    // The counter is read right after the position, as close to it as the two reads allow.
    const uint64_t qpc = clock.now();
    InputSample sample{static_cast<int64_t>(qpc),     p.ok ? p.x : 0, p.ok ? p.y : 0,
                       p.ok ? p.buttons : uint8_t(0), p.ok,           p.ok ? p.origin : std::nullopt};
    {
      std::lock_guard lock(samples->mutex);
      samples->samples.push_back(sample);
    }
    next += kSamplePeriodNs;
    const uint64_t now = clock.now();
    if (next > now) {
      clock.sleep_until(next);
    } else {
      // Fallen behind (a stall): start afresh from now instead of a burst of catch-up readings.
      next = now;
    }
  }
}

InputSampler start_sampler(std::optional<platform::WindowId> window) {
  auto args = std::make_unique<ThreadArgs>();
  args->open_pointer = true;
  args->window = window;
  args->clock = &RealClock::instance();
  return start(std::move(args));
}

InputSampler start_sampler(std::unique_ptr<platform::PointerReader> pointer, Clock& clock) {
  auto args = std::make_unique<ThreadArgs>();
  args->pointer = std::move(pointer);
  args->clock = &clock;
  return start(std::move(args));
}

std::vector<InputSample> stop_sampler(InputSampler sampler) {
  if (!sampler.samples) return {};
  if (sampler.stop) sampler.stop->store(true);
  if (sampler.thread) pthread_join(*sampler.thread, nullptr);
  std::lock_guard lock(sampler.samples->mutex);
  return std::move(sampler.samples->samples);
}

}  // namespace morvix::input
