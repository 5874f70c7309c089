// The input sampler of a take (cursor and mouse buttons 120 times a second) and the building of
// the take's events document from its readings.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "morvix/common/clock.h"
#include "morvix/platform/windows.h"
#include "morvix/timeline/events.h"

namespace morvix::input {

struct InputSample {
  int64_t qpc = 0;  // counter value of the reading (handled as unsigned); 0 when the read failed
  int32_t x = 0;    // desktop pixels; (0, 0) when the read failed
  int32_t y = 0;
  uint8_t buttons = 0;  // bit 0 left, bit 1 right, bit 2 middle
  // False when the pointer could not be read (a Wayland stream that reports no cursor): such a
  // reading is no position and no button state, and the events document leaves it out.
  bool ok = true;
  // A window take's window origin on the desktop at this reading (desktop pixels), when the
  // pointer reader follows the window; without it positions count from the take's first rectangle.
  std::optional<std::pair<int32_t, int32_t>> origin;
  bool operator==(const InputSample&) const = default;
};

struct SampleList {
  std::mutex mutex;
  std::vector<InputSample> samples;
};

struct InputSampler {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<SampleList> samples;
  std::optional<pthread_t> thread;  // absent when the thread could not be started
};

inline constexpr uint64_t kSamplePeriodNs = 8'333'333;

// Starts the sampler thread (2 MiB stack) on the X pointer and the recording clock; with `window`
// (a window take) each reading also has that window's origin. When the thread cannot start, a
// warning is printed and the take goes on without input readings.
InputSampler start_sampler(std::optional<platform::WindowId> window = std::nullopt);
// The same over a given pointer and clock (tests). `pointer` may be null: every read fails.
InputSampler start_sampler(std::unique_ptr<platform::PointerReader> pointer, Clock& clock);

// The thread's body: reads until `stop` is set, on deadlines one period apart.
void run_sampler(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SampleList> samples,
                 platform::PointerReader* pointer, Clock& clock);

// Stops and joins the thread and hands back every reading in the order taken.
std::vector<InputSample> stop_sampler(InputSampler sampler);

// A paused span (counter values, read as unsigned).
using Pause = std::pair<uint64_t, uint64_t>;  // (start, end)

// The cursor points and click events of a take from its readings. A reading with a window origin
// is measured against the window where it was then (`window` keeps the take's first rectangle).
timeline::EventsDoc build_events_doc(const std::vector<InputSample>& samples, uint64_t start_qpc,
                                     uint64_t qpc_freq, const std::vector<Pause>& pauses, uint32_t frame_w,
                                     uint32_t frame_h, const timeline::WindowInfo& window);

}  // namespace morvix::input
