// The hand-off of captured frames from the capture thread to the recording loop.
//
// The capture thread keeps only the newest frame in `latest`; the loop takes it at its own pace
// and gives its previous buffer back through `spare`; a frame replaced before the loop took it
// becomes the spare too. At most three buffers circulate, and nothing is allocated per frame.
//
// Lock order: the frame handler holds one of the three mutexes at a time (spare, then size, then
// latest). The consumer may take `spare` while it holds `latest`, never the reverse, and takes
// `size` alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "morvix/error.h"
#include "morvix/platform/screen_capture.h"

namespace morvix::capture {

// The part of each frame to keep, in frame pixels (region takes).
struct CropRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
};

struct FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// A stored frame: tightly packed BGRA rows, top row first, with the size of this very picture
// (a consumer never pairs a buffer with the size of a newer frame). A SharedFrame made for I420
// stores the picture as I420 of the even size within width × height instead (Y, then U, then V,
// tightly packed), converted straight from the grab.
struct FrameBuffer {
  std::vector<uint8_t> data;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t grabbed = 0;  // qpc_now() when the handler got it
};

// A value behind its own mutex; `with` runs `f(std::optional<T>&)` under the lock.
template <class T>
class Locked {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  std::mutex& mutex() { return mutex_; }
  // Only while holding mutex().
  std::optional<T>& value_locked() { return value_; }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

class SharedFrame {
 public:
  explicit SharedFrame(std::optional<CropRect> crop = std::nullopt, bool i420 = false)
      : crop(crop), i420(i420) {}
  SharedFrame(const SharedFrame&) = delete;
  SharedFrame& operator=(const SharedFrame&) = delete;

  Locked<FrameBuffer> latest;  // the newest stored frame the loop has not taken yet
  Locked<FrameBuffer> spare;   // a buffer given back for the handler to refill
  Locked<FrameSize> size;      // the size of the frame most recently stored, after cropping
  // The counter value (qpc_now) at which the first frame was stored; 0 until then. It is set
  // before `size` is first published, so whoever sees a size sees it set.
  std::atomic<int64_t> first_qpc{0};
  std::atomic<uint64_t> frames_captured{0};
  // Set by the capture when the desktop ends the source itself: the take ends as a stop does.
  std::atomic<bool> source_ended{false};
  const std::optional<CropRect> crop;
  // Frames are stored as I420 (for an encoder that takes it): one pass over the grabbed pixels,
  // and a third of the bytes to keep.
  const bool i420;
  // Called once, on the capture thread, after the first frame is stored (set before the capture
  // starts).
  std::function<void(int64_t first_qpc)> on_time_zero;

  // The loop's take: when a newer frame waits in `latest`, moves it into `held` and gives the
  // buffer that `held` had back through `spare` (a buffer still lying there is freed). Returns
  // whether a new frame was taken.
  // With `grabbed_by`, a frame grabbed after that instant stays where it is.
  bool take_latest(std::optional<FrameBuffer>& held, std::optional<uint64_t> grabbed_by = std::nullopt);
  std::optional<FrameSize> current_size();
};

// The rectangle of a width × height frame that `crop` keeps, as the frame handler copies it:
// moved inside the frame, at least 2 × 2 pixels (larger than a frame under 2 pixels).
CropRect effective_crop(const CropRect& crop, uint32_t width, uint32_t height);

// The frame handler: copies `frame` (cropped when `shared.crop` is set, converted when
// `shared.i420` is) into a buffer from `spare` or a new one and stores it as `latest`.
Status on_frame_arrived(SharedFrame& shared, const platform::MappedFrame& frame);

// Copies an I420 frame of another size into the I420 picture of width × height (both cut to
// even): its top-left part kept, the rest black. `out` is resized.
void fit_i420(const FrameBuffer& frame, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

// The handler to start the screen capture with: on_frame_arrived holding `shared` until the
// capture thread ends.
platform::FrameHandler frame_handler(std::shared_ptr<SharedFrame> shared);

}  // namespace morvix::capture
