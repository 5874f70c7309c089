#include "morvix/capture/shared_frame.h"

#include <algorithm>
#include <cstring>

#include "morvix/common/clock.h"

namespace morvix::capture {

namespace {

constexpr size_t kBytesPerPixel = 4;
constexpr char kBadMapping[] = "帧映射无效";

// The window of the source picture one crop keeps: `out` pixels starting at `start`, of which
// the first `from_source` exist in the frame (the rest, only for a frame smaller than the
// two-pixel minimum, is zero-filled).
struct Span {
  uint32_t start = 0;
  uint32_t out = 0;
  uint32_t from_source = 0;
};

Span crop_span(int64_t offset, uint32_t length, uint32_t extent) {
  const uint32_t last = extent == 0 ? 0 : extent - 1;
  uint32_t start = static_cast<uint32_t>(std::clamp<int64_t>(offset, 0, last));
  const uint32_t out = std::max<uint32_t>(std::min<uint32_t>(extent - start, length), 2);
  // The two-pixel minimum on the last column or row would reach past the frame: move the span
  // back inside it instead of reading beyond the mapped rows.
  if (static_cast<uint64_t>(start) + out > extent) start = extent >= out ? extent - out : 0;
  return Span{start, out, std::min(out, extent - start)};
}

}  // namespace

CropRect effective_crop(const CropRect& crop, uint32_t width, uint32_t height) {
  const Span cols = crop_span(crop.x, crop.w, width);
  const Span rows = crop_span(crop.y, crop.h, height);
  return CropRect{static_cast<int32_t>(cols.start), static_cast<int32_t>(rows.start), cols.out, rows.out};
}

bool SharedFrame::take_latest(std::optional<FrameBuffer>& held) {
  std::lock_guard<std::mutex> latest_lock(latest.mutex());
  std::optional<FrameBuffer>& slot = latest.value_locked();
  if (!slot) return false;
  std::optional<FrameBuffer> taken = std::move(slot);
  slot.reset();
  if (held) {
    std::lock_guard<std::mutex> spare_lock(spare.mutex());
    spare.value_locked() = std::move(held);
  }
  held = std::move(taken);
  return true;
}

std::optional<FrameSize> SharedFrame::current_size() {
  return size.with([](std::optional<FrameSize>& s) { return s; });
}

Status on_frame_arrived(SharedFrame& shared, const platform::MappedFrame& frame) {
  const uint32_t w = frame.width;
  const uint32_t h = frame.height;
  const size_t row_bytes = static_cast<size_t>(w) * kBytesPerPixel;
  if ((w != 0 && h != 0 && frame.data == nullptr) || frame.pitch < row_bytes) return fail(kBadMapping);

  FrameBuffer buffer = shared.spare.with([](std::optional<FrameBuffer>& s) {
    FrameBuffer b;
    if (s) {
      b = std::move(*s);
      s.reset();
    }
    return b;
  });

  if (shared.crop) {
    const CropRect& c = *shared.crop;
    const Span cols = crop_span(c.x, c.w, w);
    const Span rows = crop_span(c.y, c.h, h);
    const size_t out_row = static_cast<size_t>(cols.out) * kBytesPerPixel;
    const size_t copied = static_cast<size_t>(cols.from_source) * kBytesPerPixel;
    buffer.data.resize(out_row * rows.out);
    uint8_t* dst = buffer.data.data();
    for (uint32_t r = 0; r < rows.out; ++r, dst += out_row) {
      if (r < rows.from_source && copied != 0) {
        const uint8_t* src =
            frame.data + (static_cast<size_t>(rows.start) + r) * frame.pitch + cols.start * kBytesPerPixel;
        std::memcpy(dst, src, copied);
        if (copied < out_row) std::memset(dst + copied, 0, out_row - copied);
      } else {
        std::memset(dst, 0, out_row);
      }
    }
    buffer.width = cols.out;
    buffer.height = rows.out;
  } else {
    buffer.data.resize(row_bytes * h);
    if (!buffer.data.empty()) {
      if (frame.pitch == row_bytes) {
        std::memcpy(buffer.data.data(), frame.data, row_bytes * h);
      } else {
        for (uint32_t r = 0; r < h; ++r) {
          std::memcpy(buffer.data.data() + r * row_bytes, frame.data + r * frame.pitch, row_bytes);
        }
      }
    }
    buffer.width = w;
    buffer.height = h;
  }

  // Time zero first: a consumer that sees a size must never read a first_qpc of 0.
  int64_t unset = 0;
  const bool first = shared.first_qpc.compare_exchange_strong(unset, static_cast<int64_t>(qpc_now()));
  const FrameSize stored{buffer.width, buffer.height};
  shared.size.with([&](std::optional<FrameSize>& s) { s = stored; });
  // A frame the loop did not take in time is replaced; it is freed outside the lock.
  std::optional<FrameBuffer> dropped;
  shared.latest.with([&](std::optional<FrameBuffer>& l) {
    dropped = std::move(l);
    l = std::move(buffer);
  });
  shared.frames_captured.fetch_add(1);
  if (first && shared.on_time_zero) shared.on_time_zero(shared.first_qpc.load());
  return {};
}

platform::FrameHandler frame_handler(std::shared_ptr<SharedFrame> shared) {
  return [shared = std::move(shared)](const platform::MappedFrame& frame) {
    return on_frame_arrived(*shared, frame);
  };
}

}  // namespace morvix::capture
