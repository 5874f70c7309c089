// The triangle (linear) filter with a support that widens with the reduction.
#include <algorithm>
#include <cmath>

#include "morvix/screenshot.h"

namespace morvix::screenshot {

namespace {

struct Taps {
  uint32_t first = 0;
  std::vector<float> weights;
};

// The source indices and normalised weights of every output index along one axis.
std::vector<Taps> axis_taps(uint32_t old_size, uint32_t new_size) {
  std::vector<Taps> out(new_size);
  const float ratio = float(old_size) / float(new_size);
  const float support = std::max(1.0f, ratio);
  for (uint32_t o = 0; o < new_size; ++o) {
    const float centre = (float(o) + 0.5f) * ratio;
    const int64_t lo = std::clamp<int64_t>(int64_t(std::floor(centre - support)), 0, int64_t(old_size) - 1);
    const int64_t hi = std::clamp<int64_t>(int64_t(std::ceil(centre + support)), lo + 1, int64_t(old_size));
    Taps& t = out[o];
    t.first = uint32_t(lo);
    float sum = 0.0f;
    for (int64_t i = lo; i < hi; ++i) {
      const float w = std::max(0.0f, 1.0f - std::fabs((float(i) - (centre - 0.5f)) / support));
      t.weights.push_back(w);
      sum += w;
    }
    if (sum > 0.0f)
      for (float& w : t.weights) w /= sum;
  }
  return out;
}

// std::round then clamped into a byte, without a library call per channel: a float plus 0.5 is
// exact in double, and truncation is the floor from there on.
inline uint8_t to_byte(float v) {
  const double up = double(v) + 0.5;
  if (!(up > 0.0)) return 0;
  if (up >= 255.0) return 255;
  return uint8_t(int(up));
}

// The horizontal pass for a fixed channel count: the same sums in the same order as the general
// loop, so the same bytes.
template <size_t CH>
void horizontal_pass(const std::vector<float>& mid, uint32_t width, uint32_t new_width, uint32_t new_height,
                     const std::vector<Taps>& ht, std::vector<uint8_t>& out) {
  for (uint32_t oy = 0; oy < new_height; ++oy) {
    const float* row = mid.data() + size_t(oy) * width * CH;
    uint8_t* dst = out.data() + size_t(oy) * new_width * CH;
    for (uint32_t ox = 0; ox < new_width; ++ox) {
      const Taps& t = ht[ox];
      float acc[CH] = {};
      const float* src = row + size_t(t.first) * CH;
      const size_t n = t.weights.size();
      for (size_t k = 0; k < n; ++k, src += CH) {
        const float w = t.weights[k];
        for (size_t c = 0; c < CH; ++c) acc[c] += w * src[c];
      }
      for (size_t c = 0; c < CH; ++c) dst[size_t(ox) * CH + c] = to_byte(acc[c]);
    }
  }
}

}  // namespace

std::pair<uint32_t, uint32_t> scaled_size(uint32_t width, uint32_t height, uint32_t limit) {
  if (width <= limit || width == 0) return {width, height};
  const uint64_t h = uint64_t(height) * limit / width;
  return {limit, h == 0 ? 1u : uint32_t(h)};
}

std::vector<uint8_t> resize_triangle(const uint8_t* pixels, uint32_t width, uint32_t height,
                                     uint32_t channels, uint32_t new_width, uint32_t new_height) {
  const size_t ch = channels;
  // Vertical pass: old width × new height in floats.
  const std::vector<Taps> vt = axis_taps(height, new_height);
  std::vector<float> mid(size_t(width) * new_height * ch, 0.0f);
  for (uint32_t oy = 0; oy < new_height; ++oy) {
    float* dst = mid.data() + size_t(oy) * width * ch;
    const Taps& t = vt[oy];
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const uint8_t* src = pixels + (size_t(t.first) + k) * width * ch;
      for (size_t i = 0; i < size_t(width) * ch; ++i) dst[i] += w * float(src[i]);
    }
  }
  // Horizontal pass, rounded and clamped into bytes.
  const std::vector<Taps> ht = axis_taps(width, new_width);
  std::vector<uint8_t> out(size_t(new_width) * new_height * ch);
  if (ch == 3) {
    horizontal_pass<3>(mid, width, new_width, new_height, ht, out);
    return out;
  }
  if (ch == 4) {
    horizontal_pass<4>(mid, width, new_width, new_height, ht, out);
    return out;
  }
  std::vector<float> acc(ch);
  for (uint32_t oy = 0; oy < new_height; ++oy) {
    const float* row = mid.data() + size_t(oy) * width * ch;
    uint8_t* dst = out.data() + size_t(oy) * new_width * ch;
    for (uint32_t ox = 0; ox < new_width; ++ox) {
      const Taps& t = ht[ox];
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const float* src = row + (size_t(t.first) + k) * ch;
        for (size_t c = 0; c < ch; ++c) acc[c] += t.weights[k] * src[c];
      }
      for (size_t c = 0; c < ch; ++c) dst[size_t(ox) * ch + c] = to_byte(acc[c]);
    }
  }
  return out;
}

}  // namespace morvix::screenshot
