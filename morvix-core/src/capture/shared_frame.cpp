#include "morvix/capture/shared_frame.h"

#include <libyuv/convert.h>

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

bool SharedFrame::take_latest(std::optional<FrameBuffer>& held, std::optional<uint64_t> grabbed_by) {
  std::lock_guard<std::mutex> latest_lock(latest.mutex());
  std::optional<FrameBuffer>& slot = latest.value_locked();
  if (!slot || (grabbed_by && slot->grabbed > *grabbed_by)) return false;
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
  const uint64_t grabbed = qpc_now();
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

  if (shared.i420) {
    // The crop's window of the mapping, converted in place; a frame under the two-pixel minimum
    // is padded to it first.
    const uint8_t* src = frame.data;
    size_t pitch = frame.pitch;
    uint32_t out_w = w, out_h = h;
    thread_local std::vector<uint8_t> padded;
    if (shared.crop) {
      const Span cols = crop_span(shared.crop->x, shared.crop->w, w);
      const Span rows = crop_span(shared.crop->y, shared.crop->h, h);
      out_w = cols.out;
      out_h = rows.out;
      if (cols.from_source == cols.out && rows.from_source == rows.out) {
        src = frame.data + static_cast<size_t>(rows.start) * frame.pitch + cols.start * kBytesPerPixel;
      } else {
        const size_t out_row = static_cast<size_t>(cols.out) * kBytesPerPixel;
        const size_t copied = static_cast<size_t>(cols.from_source) * kBytesPerPixel;
        padded.assign(out_row * rows.out, 0);
        for (uint32_t r = 0; r < rows.from_source && copied != 0; ++r) {
          std::memcpy(
              padded.data() + r * out_row,
              frame.data + (static_cast<size_t>(rows.start) + r) * frame.pitch + cols.start * kBytesPerPixel,
              copied);
        }
        src = padded.data();
        pitch = out_row;
      }
    }
    const uint32_t ew = out_w & ~1u, eh = out_h & ~1u;
    const size_t luma = static_cast<size_t>(ew) * eh;
    buffer.data.resize(luma + luma / 2);
    if (ew >= 2 && eh >= 2) {
      uint8_t* y = buffer.data.data();
      uint8_t* u = y + luma;
      uint8_t* v = u + luma / 4;
      // libyuv's "ARGB" is B, G, R, A in memory: X11's order. BT.601, limited range.
      libyuv::ARGBToI420(src, static_cast<int>(pitch), y, static_cast<int>(ew), u, static_cast<int>(ew / 2),
                         v, static_cast<int>(ew / 2), static_cast<int>(ew), static_cast<int>(eh));
    }
    buffer.width = out_w;
    buffer.height = out_h;
  } else if (shared.crop) {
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

  buffer.grabbed = grabbed;
  // Time zero first: a consumer that sees a size must never read a first_qpc of 0.
  int64_t unset = 0;
  const bool first = shared.first_qpc.compare_exchange_strong(unset, static_cast<int64_t>(qpc_now()));
  const FrameSize stored{buffer.width, buffer.height};
  shared.size.with([&](std::optional<FrameSize>& s) { s = stored; });
  // A frame the loop did not take in time is replaced, and its buffer is the next grab's: a
  // capture faster than the loop then allocates nothing either (a fresh 1080p buffer costs its
  // zeroing and a page fault per page, and freeing it gives the pages back to the system).
  std::optional<FrameBuffer> dropped;
  shared.latest.with([&](std::optional<FrameBuffer>& l) {
    dropped = std::move(l);
    l = std::move(buffer);
  });
  if (dropped) {
    shared.spare.with([&](std::optional<FrameBuffer>& s) {
      if (!s) s = std::move(dropped);
    });
  }
  shared.frames_captured.fetch_add(1);
  if (first && shared.on_time_zero) shared.on_time_zero(shared.first_qpc.load());
  return {};
}

void fit_i420(const FrameBuffer& frame, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  const uint32_t dw = width & ~1u, dh = height & ~1u;
  const uint32_t sw = frame.width & ~1u, sh = frame.height & ~1u;
  const size_t dluma = static_cast<size_t>(dw) * dh, sluma = static_cast<size_t>(sw) * sh;
  out.resize(dluma + dluma / 2);
  const bool whole = frame.data.size() >= sluma + sluma / 2;
  // Plane by plane: Y at full size, then U and V at half; black is Y 16, U and V 128.
  struct Plane {
    size_t src_at, dst_at;
    uint32_t sw, sh, dw, dh;
    uint8_t black;
  };
  const Plane planes[] = {{0, 0, sw, sh, dw, dh, 16},
                          {sluma, dluma, sw / 2, sh / 2, dw / 2, dh / 2, 128},
                          {sluma + sluma / 4, dluma + dluma / 4, sw / 2, sh / 2, dw / 2, dh / 2, 128}};
  for (const Plane& p : planes) {
    const uint32_t cols = whole ? std::min(p.sw, p.dw) : 0;
    const uint32_t rows = whole ? std::min(p.sh, p.dh) : 0;
    for (uint32_t r = 0; r < p.dh; ++r) {
      uint8_t* dst = out.data() + p.dst_at + static_cast<size_t>(r) * p.dw;
      uint32_t from = 0;
      if (r < rows) {
        std::memcpy(dst, frame.data.data() + p.src_at + static_cast<size_t>(r) * p.sw, cols);
        from = cols;
      }
      std::memset(dst + from, p.black, p.dw - from);
    }
  }
}

platform::FrameHandler frame_handler(std::shared_ptr<SharedFrame> shared) {
  return [shared = std::move(shared)](const platform::MappedFrame& frame) {
    return on_frame_arrived(*shared, frame);
  };
}

}  // namespace morvix::capture
