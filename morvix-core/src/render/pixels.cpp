#include "morvix/render/pixels.h"

#include <immintrin.h>
#include <libyuv/convert.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "morvix/render/decode.h"

namespace morvix::render {
namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

// a * b, saturating: sizes of buffers that could not exist compare as larger than any buffer.
uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kNone : r;
}

// Runs body(row) for every row in [begin, end) on the thread pool and waits for all of them.
template <class Body>
void for_rows(uint64_t begin, uint64_t end, const Body& body) {
  if (begin >= end) return;
#if defined(__SANITIZE_THREAD__)
  // The pool's library is not built for the thread sanitizer, which then takes every hand-over to
  // a worker for a race and drowns the frame loop's real ones; there the rows run on this thread.
  for (uint64_t row = begin; row != end; ++row) body(row);
  return;
#endif
  tbb::parallel_for(tbb::blocked_range<uint64_t>(begin, end), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t row = r.begin(); row != r.end(); ++row) body(row);
  });
}

bool table_fits(const TapTable& table, uint64_t n) {
  for (const Tap4& e : table)
    for (uint64_t i : e.idx)
      if (i >= n) return false;
  return true;
}

bool tap_fits(const Tap4& e, uint64_t n) {
  return e.idx[0] < n && e.idx[1] < n && e.idx[2] < n && e.idx[3] < n;
}

// The canvas columns [first, last) that a layer of `width` columns at x covers.
struct Span {
  uint64_t first = 0;
  uint64_t last = 0;
};
Span on_canvas(int64_t x, uint64_t width, uint64_t W) {
  const int64_t lo = std::max<int64_t>(0, -x);
  const __int128 hi = std::min<__int128>(static_cast<__int128>(width), static_cast<__int128>(W) - x);
  if (hi <= lo) return {};
  return {static_cast<uint64_t>(lo), static_cast<uint64_t>(hi)};
}

// Every kernel below exists twice: a plain one, and one on SSE4.1 that does the same operations
// in the same order on all four channels of a pixel at once (IEEE single precision either way, no
// fused multiply-add: the project is built with -ffp-contract=off), so both give the same bytes.
// The vector one is chosen at run time where the processor has it.

std::atomic<bool> g_force_scalar{false};
std::atomic<bool> g_no_avx2{false};
std::atomic<bool> g_no_avx512{false};

bool use_sse41() {
  static const bool has = __builtin_cpu_supports("sse4.1");
  return has && !g_force_scalar.load(std::memory_order_relaxed);
}

bool use_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && use_sse41() && !g_no_avx2.load(std::memory_order_relaxed);
}

bool use_avx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl");
  return has && use_avx2() && !g_no_avx512.load(std::memory_order_relaxed);
}

// m / 255 for every mask byte, worked out once: the same floats the division gives.
const std::array<float, 256>& mask_alpha() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int m = 0; m < 256; ++m) t[m] = static_cast<float>(m) / 255.0f;
    return t;
  }();
  return table;
}

void resample_row_scalar(const uint8_t* in, uint8_t* out, const TapTable& taps) {
  for (size_t i = 0; i < taps.size(); ++i) {
    const Tap4& e = taps[i];
    const uint8_t* p0 = in + e.idx[0] * 4;
    const uint8_t* p1 = in + e.idx[1] * 4;
    const uint8_t* p2 = in + e.idx[2] * 4;
    const uint8_t* p3 = in + e.idx[3] * 4;
    uint8_t* o = out + i * 4;
    for (int c = 0; c < 3; ++c)
      o[c] = store_channel(static_cast<float>(p0[c]) * e.w[0] + static_cast<float>(p1[c]) * e.w[1] +
                           static_cast<float>(p2[c]) * e.w[2] + static_cast<float>(p3[c]) * e.w[3]);
  }
}

void place_row_scalar(const uint8_t* layer, uint64_t layer_w, const Tap4& e, const uint8_t* mask,
                      uint8_t* row, int64_t x, Span cols) {
  const uint64_t stride = layer_w * 4;
  const uint8_t* r0 = layer + e.idx[0] * stride;
  const uint8_t* r1 = layer + e.idx[1] * stride;
  const uint8_t* r2 = layer + e.idx[2] * stride;
  const uint8_t* r3 = layer + e.idx[3] * stride;
  for (uint64_t i = cols.first; i < cols.last; ++i) {
    float a = 1.0f;
    if (mask) {
      a = static_cast<float>(mask[i]) / 255.0f;
      if (a <= 0.0f) continue;
    }
    uint8_t* o = row + static_cast<uint64_t>(x + static_cast<int64_t>(i)) * 4;
    const uint64_t k = i * 4;
    for (int c = 0; c < 3; ++c) {
      const float v = static_cast<float>(r0[k + c]) * e.w[0] + static_cast<float>(r1[k + c]) * e.w[1] +
                      static_cast<float>(r2[k + c]) * e.w[2] + static_cast<float>(r3[k + c]) * e.w[3];
      o[c] = mask ? store_channel(v * a + static_cast<float>(o[c]) * (1.0f - a)) : store_channel(v);
    }
  }
}

void shadow_row_scalar(uint8_t* row, const float* s, uint64_t W, float opacity) {
  for (uint64_t x = 0; x < W; ++x) {
    if (!(s[x] > 0.002f)) continue;
    const float f = 1.0f - s[x] * opacity;
    uint8_t* p = row + x * 4;
    for (int c = 0; c < 3; ++c) p[c] = store_channel(static_cast<float>(p[c]) * f);
  }
}

#define MORVIX_SSE41 __attribute__((target("sse4.1")))

MORVIX_SSE41 inline __m128 load_px(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v)));
}

// store_channel on four lanes: max(v, 0) turns NaN and negatives into 0 (the second operand wins
// when either is NaN), min caps at 255, and the conversion cuts towards zero. Blue, green and red
// are written; the pixel's alpha byte is kept.
MORVIX_SSE41 inline void store_px(uint8_t* o, __m128 v) {
  v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
  const __m128i i32 = _mm_cvttps_epi32(v);
  const __m128i i8 = _mm_packus_epi16(_mm_packus_epi32(i32, i32), _mm_setzero_si128());
  uint32_t packed = static_cast<uint32_t>(_mm_cvtsi128_si32(i8));
  uint32_t old;
  std::memcpy(&old, o, 4);
  packed = (packed & 0x00ffffffu) | (old & 0xff000000u);
  std::memcpy(o, &packed, 4);
}

MORVIX_SSE41 inline void resample_px_sse41(const uint8_t* in, uint8_t* o, const Tap4& e) {
  __m128 acc = _mm_mul_ps(load_px(in + e.idx[0] * 4), _mm_set1_ps(e.w[0]));
  acc = _mm_add_ps(acc, _mm_mul_ps(load_px(in + e.idx[1] * 4), _mm_set1_ps(e.w[1])));
  acc = _mm_add_ps(acc, _mm_mul_ps(load_px(in + e.idx[2] * 4), _mm_set1_ps(e.w[2])));
  acc = _mm_add_ps(acc, _mm_mul_ps(load_px(in + e.idx[3] * 4), _mm_set1_ps(e.w[3])));
  store_px(o, acc);
}

MORVIX_SSE41 void resample_row_sse41(const uint8_t* in, uint8_t* out, const TapTable& taps) {
  for (size_t i = 0; i < taps.size(); ++i) resample_px_sse41(in, out + i * 4, taps[i]);
}

// The four layer rows one canvas row of a vertical pass reads.
struct RowTaps {
  const uint8_t* r[4];
  RowTaps(const uint8_t* layer, uint64_t layer_w, const Tap4& e) {
    for (int k = 0; k < 4; ++k) r[k] = layer + e.idx[k] * layer_w * 4;
  }
};

// One pixel of a vertical pass; `mask` is null for none. A coverage of 255 is an alpha of exactly
// 1, where the blend gives v itself, so it is left out.
MORVIX_SSE41 inline void place_px_sse41(const RowTaps& t, const Tap4& e, const uint8_t* mask, uint64_t i,
                                        uint8_t* o) {
  const float a = mask ? mask_alpha()[mask[i]] : 1.0f;
  if (a <= 0.0f) return;
  const uint64_t k = i * 4;
  __m128 v = _mm_mul_ps(load_px(t.r[0] + k), _mm_set1_ps(e.w[0]));
  v = _mm_add_ps(v, _mm_mul_ps(load_px(t.r[1] + k), _mm_set1_ps(e.w[1])));
  v = _mm_add_ps(v, _mm_mul_ps(load_px(t.r[2] + k), _mm_set1_ps(e.w[2])));
  v = _mm_add_ps(v, _mm_mul_ps(load_px(t.r[3] + k), _mm_set1_ps(e.w[3])));
  if (mask && mask[i] != 255) {
    const __m128 va = _mm_set1_ps(a);
    v = _mm_add_ps(_mm_mul_ps(v, va), _mm_mul_ps(load_px(o), _mm_sub_ps(_mm_set1_ps(1.0f), va)));
  }
  store_px(o, v);
}

MORVIX_SSE41 void place_row_sse41(const uint8_t* layer, uint64_t layer_w, const Tap4& e, const uint8_t* mask,
                                  uint8_t* row, int64_t x, Span cols) {
  const RowTaps t(layer, layer_w, e);
  for (uint64_t i = cols.first; i < cols.last; ++i)
    place_px_sse41(t, e, mask, i, row + static_cast<uint64_t>(x + static_cast<int64_t>(i)) * 4);
}

// The same kernels on AVX2, two pixels (eight channels) per operation, the same operations in the
// same order on each lane.
#define MORVIX_AVX2 __attribute__((target("avx2")))

MORVIX_AVX2 inline __m256 load_2px(const uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

MORVIX_AVX2 inline __m256 load_2px(const uint8_t* a, const uint8_t* b) {
  int32_t va, vb;
  std::memcpy(&va, a, 4);
  std::memcpy(&vb, b, 4);
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_insert_epi32(_mm_cvtsi32_si128(va), vb, 1)));
}

MORVIX_AVX2 inline __m256 pair(float a, float b) { return _mm256_setr_m128(_mm_set1_ps(a), _mm_set1_ps(b)); }

// store_px on two pixels.
MORVIX_AVX2 inline void store_2px(uint8_t* o, __m256 v) {
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  const __m256i i32 = _mm256_cvttps_epi32(v);
  const __m128i i16 = _mm_packus_epi32(_mm256_castsi256_si128(i32), _mm256_extracti128_si256(i32, 1));
  uint64_t packed = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(i16, i16)));
  uint64_t old;
  std::memcpy(&old, o, 8);
  packed = (packed & 0x00ffffff00ffffffull) | (old & 0xff000000ff000000ull);
  std::memcpy(o, &packed, 8);
}

// A horizontal table laid out for the AVX2 kernel, built once per pass and read by every row: per
// pair of output pixels, the byte offsets of their eight taps and the four weights each spread
// over its pixel's four lanes.
struct PairTaps {
  std::vector<uint32_t> offsets;  // 8 per pair: a0 b0 a1 b1 a2 b2 a3 b3
  std::vector<float> weights;     // 32 per pair: tap k is floats 8k ... 8k + 7
  size_t pairs = 0;

  // False when an offset does not fit 32 bits; the pass then reads the table itself.
  bool build(const TapTable& taps) {
    pairs = taps.size() / 2;
    offsets.resize(pairs * 8);
    weights.resize(pairs * 32);
    for (size_t p = 0; p < pairs; ++p) {
      const Tap4& a = taps[2 * p];
      const Tap4& b = taps[2 * p + 1];
      for (int k = 0; k < 4; ++k) {
        if (a.idx[k] > std::numeric_limits<uint32_t>::max() / 4 ||
            b.idx[k] > std::numeric_limits<uint32_t>::max() / 4)
          return false;
        offsets[p * 8 + k * 2] = static_cast<uint32_t>(a.idx[k] * 4);
        offsets[p * 8 + k * 2 + 1] = static_cast<uint32_t>(b.idx[k] * 4);
        for (int l = 0; l < 4; ++l) {
          weights[p * 32 + k * 8 + l] = a.w[k];
          weights[p * 32 + k * 8 + 4 + l] = b.w[k];
        }
      }
    }
    return true;
  }
};

MORVIX_AVX2 void resample_row_avx2(const uint8_t* in, uint8_t* out, const TapTable& taps,
                                   const PairTaps& pt) {
  const uint32_t* o = pt.offsets.data();
  const float* w = pt.weights.data();
  for (size_t p = 0; p < pt.pairs; ++p, o += 8, w += 32) {
    __m256 acc = _mm256_mul_ps(load_2px(in + o[0], in + o[1]), _mm256_loadu_ps(w));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(load_2px(in + o[2], in + o[3]), _mm256_loadu_ps(w + 8)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(load_2px(in + o[4], in + o[5]), _mm256_loadu_ps(w + 16)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(load_2px(in + o[6], in + o[7]), _mm256_loadu_ps(w + 24)));
    store_2px(out + p * 8, acc);
  }
  if (pt.pairs * 2 < taps.size()) resample_px_sse41(in, out + pt.pairs * 8, taps[pt.pairs * 2]);
}

MORVIX_AVX2 void place_row_avx2(const uint8_t* layer, uint64_t layer_w, const Tap4& e, const uint8_t* mask,
                                uint8_t* row, int64_t x, Span cols) {
  const RowTaps t(layer, layer_w, e);
  const __m256 w0 = _mm256_set1_ps(e.w[0]), w1 = _mm256_set1_ps(e.w[1]), w2 = _mm256_set1_ps(e.w[2]),
               w3 = _mm256_set1_ps(e.w[3]);
  const __m256 one = _mm256_set1_ps(1.0f);
  const std::array<float, 256>& alpha = mask_alpha();
  uint64_t i = cols.first;
  for (; i + 2 <= cols.last; i += 2) {
    uint8_t* o = row + static_cast<uint64_t>(x + static_cast<int64_t>(i)) * 4;
    const uint8_t m0 = mask ? mask[i] : 255, m1 = mask ? mask[i + 1] : 255;
    if (m0 == 0 || m1 == 0) {
      // Uncovered pixels are not touched at all; only the corners have them.
      place_px_sse41(t, e, mask, i, o);
      place_px_sse41(t, e, mask, i + 1, o + 4);
      continue;
    }
    const uint64_t k = i * 4;
    __m256 v = _mm256_mul_ps(load_2px(t.r[0] + k), w0);
    v = _mm256_add_ps(v, _mm256_mul_ps(load_2px(t.r[1] + k), w1));
    v = _mm256_add_ps(v, _mm256_mul_ps(load_2px(t.r[2] + k), w2));
    v = _mm256_add_ps(v, _mm256_mul_ps(load_2px(t.r[3] + k), w3));
    if (m0 != 255 || m1 != 255) {
      const __m256 va = pair(alpha[m0], alpha[m1]);
      v = _mm256_add_ps(_mm256_mul_ps(v, va), _mm256_mul_ps(load_2px(o), _mm256_sub_ps(one, va)));
    }
    store_2px(o, v);
  }
  if (i < cols.last)
    place_px_sse41(t, e, mask, i, row + static_cast<uint64_t>(x + static_cast<int64_t>(i)) * 4);
}

// The same kernels on AVX-512, four pixels (sixteen channels) per operation, the same operations in
// the same order on each lane.
#define MORVIX_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
// g++ 12 takes the undefined vectors its own AVX-512 intrinsics start from for uninitialised reads.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

MORVIX_AVX512 inline __m512 load_4px(const uint8_t* p) {
  return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// store_px on four pixels.
MORVIX_AVX512 inline void store_4px(uint8_t* o, __m512 v) {
  v = _mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), _mm512_set1_ps(255.0f));
  const __m128i packed = _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(v));
  __m128i* at = reinterpret_cast<__m128i*>(o);
  _mm_storeu_si128(at, _mm_mask_mov_epi8(_mm_loadu_si128(at), 0x7777, packed));
}

// A horizontal table laid out for the AVX-512 kernel, like PairTaps: per four output pixels whose
// taps are four neighbouring source pixels each (all but the clamped ones at the edges), the byte
// offset of each one's first tap and the four weights each spread over its pixel's four lanes.
struct QuadTaps {
  std::vector<uint32_t> offsets;  // 4 per quad
  std::vector<float> weights;     // 16 per quad: pixel j's four taps are floats 4j ... 4j + 3
  std::vector<uint8_t> plain;     // per quad: its taps are not neighbours, the pixels go one by one
  size_t quads = 0;

  bool build(const TapTable& taps) {
    quads = taps.size() / 4;
    offsets.resize(quads * 4);
    weights.resize(quads * 16);
    plain.assign(quads, 0);
    for (size_t q = 0; q < quads; ++q) {
      for (int j = 0; j < 4; ++j) {
        const Tap4& e = taps[4 * q + j];
        if (e.idx[0] > std::numeric_limits<uint32_t>::max() / 4 - 4) return false;
        for (int k = 1; k < 4; ++k)
          if (e.idx[k] != e.idx[0] + k) plain[q] = 1;
        offsets[q * 4 + j] = static_cast<uint32_t>(e.idx[0] * 4);
        for (int k = 0; k < 4; ++k) weights[q * 16 + j * 4 + k] = e.w[k];
      }
    }
    return true;
  }
};

MORVIX_AVX512 void resample_row_avx512(const uint8_t* in, uint8_t* out, const TapTable& taps,
                                       const QuadTaps& qt) {
  // Byte 4k + c of each 16-byte lane (tap k's channel c) into 32-bit lane c.
  __m512i pick[4];
  for (int k = 0; k < 4; ++k) {
    alignas(64) uint8_t ctl[64];
    for (int lane = 0; lane < 4; ++lane)
      for (int c = 0; c < 4; ++c) {
        uint8_t* d = ctl + lane * 16 + c * 4;
        d[0] = static_cast<uint8_t>(4 * k + c);
        d[1] = d[2] = d[3] = 0x80;
      }
    pick[k] = _mm512_load_si512(ctl);
  }
  const uint32_t* o = qt.offsets.data();
  const float* w = qt.weights.data();
  for (size_t q = 0; q < qt.quads; ++q, o += 4, w += 16) {
    uint8_t* dst = out + q * 16;
    if (qt.plain[q]) {
      for (int j = 0; j < 4; ++j) resample_px_sse41(in, dst + j * 4, taps[4 * q + j]);
      continue;
    }
    __m512i px = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + o[0])));
    px = _mm512_inserti32x4(px, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + o[1])), 1);
    px = _mm512_inserti32x4(px, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + o[2])), 2);
    px = _mm512_inserti32x4(px, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + o[3])), 3);
    // Tap k's weight of each pixel over that pixel's four lanes.
    const __m512 ws = _mm512_loadu_ps(w);
    __m512 acc =
        _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_shuffle_epi8(px, pick[0])), _mm512_permute_ps(ws, 0x00));
    acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_shuffle_epi8(px, pick[1])),
                                           _mm512_permute_ps(ws, 0x55)));
    acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_shuffle_epi8(px, pick[2])),
                                           _mm512_permute_ps(ws, 0xaa)));
    acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_shuffle_epi8(px, pick[3])),
                                           _mm512_permute_ps(ws, 0xff)));
    store_4px(dst, acc);
  }
  for (size_t i = qt.quads * 4; i < taps.size(); ++i) resample_px_sse41(in, out + i * 4, taps[i]);
}

MORVIX_AVX512 void place_row_avx512(const uint8_t* layer, uint64_t layer_w, const Tap4& e,
                                    const uint8_t* mask, uint8_t* row, int64_t x, Span cols) {
  const RowTaps t(layer, layer_w, e);
  const __m512 w0 = _mm512_set1_ps(e.w[0]), w1 = _mm512_set1_ps(e.w[1]), w2 = _mm512_set1_ps(e.w[2]),
               w3 = _mm512_set1_ps(e.w[3]);
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  const std::array<float, 256>& alpha = mask_alpha();
  uint64_t i = cols.first;
  for (; i + 4 <= cols.last; i += 4) {
    uint8_t* o = row + static_cast<uint64_t>(x + static_cast<int64_t>(i)) * 4;
    uint32_t m4 = 0xffffffffu;
    if (mask) std::memcpy(&m4, mask + i, 4);
    // Uncovered pixels are not touched at all; only the corners have them.
    const uint32_t zero_byte = (m4 - 0x01010101u) & ~m4 & 0x80808080u;
    if (zero_byte) {
      for (int j = 0; j < 4; ++j) place_px_sse41(t, e, mask, i + j, o + 4 * j);
      continue;
    }
    const uint64_t k = i * 4;
    __m512 v = _mm512_mul_ps(load_4px(t.r[0] + k), w0);
    v = _mm512_add_ps(v, _mm512_mul_ps(load_4px(t.r[1] + k), w1));
    v = _mm512_add_ps(v, _mm512_mul_ps(load_4px(t.r[2] + k), w2));
    v = _mm512_add_ps(v, _mm512_mul_ps(load_4px(t.r[3] + k), w3));
    if (m4 != 0xffffffffu) {
      const __m128 a4 =
          _mm_setr_ps(alpha[mask[i]], alpha[mask[i + 1]], alpha[mask[i + 2]], alpha[mask[i + 3]]);
      const __m512 va = _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(a4));
      v = _mm512_add_ps(_mm512_mul_ps(v, va), _mm512_mul_ps(load_4px(o), _mm512_sub_ps(one, va)));
    }
    store_4px(o, v);
  }
  for (; i < cols.last; ++i)
    place_px_sse41(t, e, mask, i, row + static_cast<uint64_t>(x + static_cast<int64_t>(i)) * 4);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

MORVIX_SSE41 void shadow_row_sse41(uint8_t* row, const float* s, uint64_t W, float opacity) {
  for (uint64_t x = 0; x < W; ++x) {
    if (!(s[x] > 0.002f)) continue;
    const float f = 1.0f - s[x] * opacity;
    uint8_t* p = row + x * 4;
    store_px(p, _mm_mul_ps(load_px(p), _mm_set1_ps(f)));
  }
}

MORVIX_AVX2 void shadow_row_avx2(uint8_t* row, const float* s, uint64_t W, float opacity) {
  const __m256 threshold = _mm256_set1_ps(0.002f), op = _mm256_set1_ps(opacity), one = _mm256_set1_ps(1.0f);
  uint64_t x = 0;
  for (; x + 8 <= W; x += 8) {
    const __m256 s8 = _mm256_loadu_ps(s + x);
    // Ordered: not-a-number is no shadow, as in the plain code.
    const int hit = _mm256_movemask_ps(_mm256_cmp_ps(s8, threshold, _CMP_GT_OQ));
    if (hit == 0) continue;
    if (hit != 0xff) {
      shadow_row_sse41(row + x * 4, s + x, 8, opacity);
      continue;
    }
    const __m256 f = _mm256_sub_ps(one, _mm256_mul_ps(s8, op));
    for (int j = 0; j < 8; j += 2) {
      const __m256 fj =
          _mm256_permutevar8x32_ps(f, _mm256_setr_epi32(j, j, j, j, j + 1, j + 1, j + 1, j + 1));
      uint8_t* p = row + (x + j) * 4;
      store_2px(p, _mm256_mul_ps(load_2px(p), fj));
    }
  }
  shadow_row_sse41(row + x * 4, s + x, W - x, opacity);
}

void resample_row(const uint8_t* in, uint8_t* out, const TapTable& taps);

// The rows of a horizontal pass through `kernel`, which reads a layout of the taps (`Table`) made
// once for all of them; false where the table cannot be made.
template <class Table, class RowAt, class Kernel>
bool resample_rows_with(const RowAt& row_at, uint8_t* out, uint64_t out_stride, const TapTable& taps,
                        uint64_t first, uint64_t last, Kernel kernel) {
  // Kept per thread, so a frame loop allocates it once; the pool's threads read the caller's.
  thread_local Table kept;
  const Table& table = kept;
  if (!kept.build(taps)) return false;
  for_rows(first, last, [&](uint64_t r) { kernel(row_at(r), out + r * out_stride, taps, table); });
  return true;
}

// The rows [first, last) of a horizontal pass, row r read at row_at(r) and written at
// out + r x out_stride.
template <class RowAt>
void resample_rows_from(const RowAt& row_at, uint8_t* out, uint64_t out_stride, const TapTable& taps,
                        uint64_t first, uint64_t last) {
  if (use_avx512() &&
      resample_rows_with<QuadTaps>(row_at, out, out_stride, taps, first, last, resample_row_avx512))
    return;
  if (use_avx2() &&
      resample_rows_with<PairTaps>(row_at, out, out_stride, taps, first, last, resample_row_avx2))
    return;
  for_rows(first, last, [&](uint64_t r) { resample_row(row_at(r), out + r * out_stride, taps); });
}

void resample_rows(const uint8_t* in, uint64_t in_stride, uint8_t* out, uint64_t out_stride,
                   const TapTable& taps, uint64_t first, uint64_t last) {
  resample_rows_from([&](uint64_t r) { return in + r * in_stride; }, out, out_stride, taps, first, last);
}

void resample_row(const uint8_t* in, uint8_t* out, const TapTable& taps) {
  if (use_sse41())
    resample_row_sse41(in, out, taps);
  else
    resample_row_scalar(in, out, taps);
}

// One canvas row of a vertical pass: the four layer rows of `e` weighted, blended through `mask`
// (layer_w bytes) or written as they are when there is none. Layer column i lands on canvas column x + i.
void place_row(const uint8_t* layer, uint64_t layer_w, const Tap4& e, const uint8_t* mask, uint8_t* row,
               int64_t x, Span cols) {
  if (use_avx512())
    place_row_avx512(layer, layer_w, e, mask, row, x, cols);
  else if (use_avx2())
    place_row_avx2(layer, layer_w, e, mask, row, x, cols);
  else if (use_sse41())
    place_row_sse41(layer, layer_w, e, mask, row, x, cols);
  else
    place_row_scalar(layer, layer_w, e, mask, row, x, cols);
}

// The running box average of n values spaced `step` apart, from `in` to `out`.
void box_line(const float* in, float* out, uint64_t n, uint64_t step, uint64_t r, float div) {
  if (n == 0) return;
  float sum = 0.0f;
  const uint64_t head = std::min(n - 1, r);
  for (uint64_t j = 0; j <= head; ++j) sum += in[j * step];
  for (uint64_t k = 0; k < n; ++k) {
    out[k * step] = sum / div;
    if (r < n - k - 1) sum += in[(k + r + 1) * step];
    if (k >= r) sum -= in[(k - r) * step];
  }
}

}  // namespace

void force_scalar_pixels(bool on) { g_force_scalar.store(on, std::memory_order_relaxed); }
void force_no_avx2_pixels(bool on) { g_no_avx2.store(on, std::memory_order_relaxed); }
void force_no_avx512_pixels(bool on) { g_no_avx512.store(on, std::memory_order_relaxed); }

uint8_t store_channel(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v);
}

void fill_gradient_rows(std::span<uint8_t> background, uint32_t W, uint32_t H, Rgb top, Rgb bottom) {
  const uint64_t stride = mul(W, 4);
  const uint64_t rows = stride == 0 ? 0 : std::min<uint64_t>(H, background.size() / stride);
  const float denom = static_cast<float>(std::max<uint64_t>(H > 0 ? H - 1 : 0, 1));
  for_rows(0, rows, [&](uint64_t y) {
    const float t = static_cast<float>(y) / denom;
    uint8_t px[4];
    for (int c = 0; c < 3; ++c)  // stored as blue, green, red: channel c takes colour byte 2 - c
      px[c] =
          store_channel(static_cast<float>(top[2 - c]) * (1.0f - t) + static_cast<float>(bottom[2 - c]) * t);
    px[3] = 255;
    uint8_t* row = background.data() + y * stride;
    for (uint64_t x = 0; x < W; ++x) std::copy(px, px + 4, row + x * 4);
  });
}

void copy_rows(std::span<uint8_t> to, std::span<const uint8_t> from, uint64_t row_bytes) {
  const uint64_t n = std::min(to.size(), from.size());
  if (row_bytes == 0) return;
  for_rows(0, (n + row_bytes - 1) / row_bytes, [&](uint64_t r) {
    const uint64_t at = r * row_bytes;
    std::memcpy(to.data() + at, from.data() + at, std::min(row_bytes, n - at));
  });
}

std::vector<ColumnRun> covered_runs(const Mask& mask, int32_t x0, int32_t y0, uint32_t W, uint32_t H) {
  std::vector<ColumnRun> runs(H);
  if (mask.w == 0 || mask.px.size() < mul(mask.w, mask.h)) return runs;
  const Span cols = on_canvas(x0, mask.w, W);
  const Span rows = on_canvas(y0, mask.h, H);
  for (uint64_t j = rows.first; j < rows.last; ++j) {
    const uint8_t* m = mask.px.data() + j * mask.w;
    uint64_t a = cols.first;
    while (a < cols.last && m[a] != 255) ++a;
    uint64_t b = a;
    while (b < cols.last && m[b] == 255) ++b;
    bool one_run = true;
    for (uint64_t i = b; i < cols.last && one_run; ++i) one_run = m[i] != 255;
    if (!one_run || a == b) continue;
    const uint64_t r = static_cast<uint64_t>(y0 + static_cast<int64_t>(j));
    runs[r] = {static_cast<uint32_t>(x0 + static_cast<int64_t>(a)),
               static_cast<uint32_t>(x0 + static_cast<int64_t>(b))};
  }
  return runs;
}

namespace {

// Row r of copy_rows_around: `n` bytes of both buffers, rows of `row_bytes`.
void copy_row_around(std::span<uint8_t> to, std::span<const uint8_t> from, uint64_t n, uint64_t row_bytes,
                     std::span<const ColumnRun> skip, uint64_t r) {
  const uint64_t at = r * row_bytes;
  const uint64_t bytes = std::min(row_bytes, n - at);
  const ColumnRun run = r < skip.size() ? skip[r] : ColumnRun{};
  const uint64_t a = std::min<uint64_t>(uint64_t{run.first} * 4, bytes);
  const uint64_t b = std::clamp<uint64_t>(uint64_t{run.last} * 4, a, bytes);
  if (a == b) {
    std::memcpy(to.data() + at, from.data() + at, bytes);
    return;
  }
  std::memcpy(to.data() + at, from.data() + at, a);
  std::memcpy(to.data() + at + b, from.data() + at + b, bytes - b);
}

}  // namespace

void copy_rows_around(std::span<uint8_t> to, std::span<const uint8_t> from, uint32_t W,
                      std::span<const ColumnRun> skip) {
  const uint64_t row_bytes = uint64_t{W} * 4;
  const uint64_t n = std::min(to.size(), from.size());
  if (row_bytes == 0) return;
  for_rows(0, (n + row_bytes - 1) / row_bytes,
           [&](uint64_t r) { copy_row_around(to, from, n, row_bytes, skip, r); });
}

void rounded_mask_rows(std::span<uint8_t> mask, uint64_t w, uint64_t h, double radius) {
  const uint64_t rows = w == 0 ? 0 : std::min<uint64_t>(h, mask.size() / w);
  const double hw = static_cast<double>(w) / 2.0;
  const double hh = static_cast<double>(h) / 2.0;
  const double r = std::fmin(radius, std::min(hw, hh));
  for_rows(0, rows, [&](uint64_t y) {
    const double qy = std::fabs(static_cast<double>(y) + 0.5 - hh) - (hh - r);
    uint8_t* out = mask.data() + y * w;
    for (uint64_t x = 0; x < w; ++x) {
      const double qx = std::fabs(static_cast<double>(x) + 0.5 - hw) - (hw - r);
      const double ox = std::max(qx, 0.0);
      const double oy = std::max(qy, 0.0);
      const double d = std::min(std::max(qx, qy), 0.0) + std::sqrt(ox * ox + oy * oy);
      const double coverage = std::clamp(r - d + 0.5, 0.0, 1.0);
      out[x] = std::isnan(coverage) ? 0 : static_cast<uint8_t>(coverage * 255.0);
    }
  });
}

Mask rounded_mask(uint64_t w, uint64_t h, double radius) {
  Mask m;
  m.w = w;
  m.h = h;
  m.px.assign(mul(w, h), 0);
  rounded_mask_rows(m.px, w, h, radius);
  return m;
}

std::vector<float> shadow_map(uint32_t W, uint32_t H, int32_t x, int32_t y, const Mask& mask, double blur,
                              double offset) {
  std::vector<float> map(static_cast<uint64_t>(W) * H, 0.0f);
  const double off = std::round(offset);
  const int64_t dy = std::isnan(off) ? 0 : static_cast<int64_t>(std::clamp(off, -2147483648.0, 2147483647.0));
  if (mask.px.size() >= mul(mask.w, mask.h)) {
    const Span cols = on_canvas(x, mask.w, W);
    for (uint64_t i = 0; i < mask.h; ++i) {
      const __int128 cy = static_cast<__int128>(y) + dy + static_cast<__int128>(i);
      if (cy < 0 || cy >= H) continue;
      const uint8_t* in = mask.px.data() + i * mask.w;
      float* out = map.data() + static_cast<uint64_t>(cy) * W;
      for (uint64_t c = cols.first; c < cols.last; ++c)
        out[static_cast<uint64_t>(x + static_cast<int64_t>(c))] = static_cast<float>(in[c]) / 255.0f;
    }
  }
  const double half = std::fmax(1.0, blur / 2.0);
  const uint64_t r = half >= 18446744073709551616.0 ? kNone : static_cast<uint64_t>(half);
  for (int pass = 0; pass < 3; ++pass) box_blur(map, W, H, r);
  return map;
}

void box_blur(std::span<float> buffer, uint64_t width, uint64_t height, uint64_t r) {
  if (r == 0 || width == 0 || height == 0 || buffer.size() < mul(width, height)) return;
  const float div = static_cast<float>(2.0 * static_cast<double>(r) + 1.0);
  std::vector<float> scratch(width * height);
  for (uint64_t y = 0; y < height; ++y)
    box_line(buffer.data() + y * width, scratch.data() + y * width, width, 1, r, div);
  // Down the columns, all columns side by side: each keeps its own running sum, in the same order of
  // additions as a column-by-column walk, while the memory is read row by row.
  std::vector<float> sum(width, 0.0f);
  const uint64_t head = std::min(height - 1, r);
  for (uint64_t j = 0; j <= head; ++j)
    for (uint64_t x = 0; x < width; ++x) sum[x] += scratch[j * width + x];
  for (uint64_t k = 0; k < height; ++k) {
    float* out = buffer.data() + k * width;
    for (uint64_t x = 0; x < width; ++x) out[x] = sum[x] / div;
    if (r < height - k - 1) {
      const float* in = scratch.data() + (k + r + 1) * width;
      for (uint64_t x = 0; x < width; ++x) sum[x] += in[x];
    }
    if (k >= r) {
      const float* in = scratch.data() + (k - r) * width;
      for (uint64_t x = 0; x < width; ++x) sum[x] -= in[x];
    }
  }
}

void apply_shadow_rows(std::span<uint8_t> frame, uint32_t W, std::span<const float> shadow, float opacity) {
  if (W == 0) return;
  const uint64_t rows = std::min<uint64_t>(shadow.size() / W, frame.size() / (static_cast<uint64_t>(W) * 4));
  for_rows(0, rows, [&](uint64_t y) {
    const float* s = shadow.data() + y * W;
    uint8_t* row = frame.data() + y * W * 4;
    if (use_avx2())
      shadow_row_avx2(row, s, W, opacity);
    else if (use_sse41())
      shadow_row_sse41(row, s, W, opacity);
    else
      shadow_row_scalar(row, s, W, opacity);
  });
}

void resample_screen_rows(std::span<const uint8_t> source, uint32_t sw, std::span<uint8_t> layer,
                          const TapTable& taps_x, uint64_t band_first, uint64_t band_last) {
  const uint64_t lw = taps_x.size();
  if (sw == 0 || lw == 0 || !table_fits(taps_x, sw)) return;
  const uint64_t src_stride = static_cast<uint64_t>(sw) * 4;
  const uint64_t rows = std::min(source.size() / src_stride, layer.size() / (lw * 4));
  if (rows == 0) return;
  const uint64_t last = std::min(band_last, rows - 1);
  resample_rows(source.data(), src_stride, layer.data(), lw * 4, taps_x, band_first, last + 1);
}

void resample_screen_rows_i420(std::span<const uint8_t> planes, uint32_t sw, uint32_t sh,
                               std::span<uint8_t> layer, const TapTable& taps_x, uint64_t band_first,
                               uint64_t band_last) {
  const uint64_t lw = taps_x.size();
  if (sw == 0 || sh == 0 || sw % 2 || sh % 2 || lw == 0 || !table_fits(taps_x, sw)) return;
  if (planes.size() < mul(sw, sh) / 2 * 3) return;
  const uint64_t rows = std::min<uint64_t>(sh, layer.size() / (lw * 4));
  if (rows == 0) return;
  const uint64_t last = std::min(band_last, rows - 1);
  // Each row is converted where it is resampled, into a buffer of the thread's that stays in its
  // cache: the whole BGRA picture is never written out, and rows outside the band never made.
  auto row_at = [&](uint64_t r) {
    thread_local std::vector<uint8_t> bgra;
    if (bgra.size() < uint64_t{sw} * 4) bgra.resize(uint64_t{sw} * 4);
    i420_row_to_bgra(planes.data(), sw, sh, static_cast<uint32_t>(r), bgra.data());
    return static_cast<const uint8_t*>(bgra.data());
  };
  resample_rows_from(row_at, layer.data(), lw * 4, taps_x, band_first, last + 1);
}

void place_screen_rows(std::span<const uint8_t> layer, const TapTable& taps_y, const Mask& mask,
                       std::span<uint8_t> frame, int32_t x0, int32_t y0, uint32_t W, uint32_t H) {
  const uint64_t rw = mask.w;
  const uint64_t rh = taps_y.size();
  if (rw == 0 || mask.h != rh || mask.px.size() < mul(rw, rh) || frame.size() < mul(mul(W, H), 4)) return;
  const uint64_t layer_rows = layer.size() / (rw * 4);
  const Span cols = on_canvas(x0, rw, W);
  const Span rows = on_canvas(y0, rh, H);
  if (cols.first >= cols.last) return;
  for_rows(rows.first, rows.last, [&](uint64_t j) {
    const Tap4& e = taps_y[j];
    if (!tap_fits(e, layer_rows)) return;
    uint8_t* row = frame.data() + static_cast<uint64_t>(y0 + static_cast<int64_t>(j)) * W * 4;
    place_row(layer.data(), rw, e, mask.px.data() + j * rw, row, x0, cols);
  });
}

void resample_camera_rows(std::span<const uint8_t> camera, uint32_t cam_w, uint64_t crop_y,
                          std::span<uint8_t> layer, const TapTable& taps_x) {
  const uint64_t lw = taps_x.size();
  if (cam_w == 0 || lw == 0 || !table_fits(taps_x, cam_w)) return;
  const uint64_t cam_stride = static_cast<uint64_t>(cam_w) * 4;
  const uint64_t cam_rows = camera.size() / cam_stride;
  const uint64_t layer_rows = layer.size() / (lw * 4);
  if (crop_y >= cam_rows) return;
  const uint64_t rows = std::min(layer_rows, cam_rows - crop_y);
  resample_rows(camera.data() + crop_y * cam_stride, cam_stride, layer.data(), lw * 4, taps_x, 0, rows);
}

void place_camera_rows(std::span<const uint8_t> layer, uint64_t w, const TapTable& taps_y, const Mask* mask,
                       std::span<uint8_t> frame, int32_t x, int32_t y, uint32_t W, uint32_t H, bool full) {
  const uint64_t h = taps_y.size();
  if (w == 0 || frame.size() < mul(mul(W, H), 4)) return;
  if (!full && (!mask || mask->w != w || mask->h != h || mask->px.size() < mul(w, h))) return;
  const uint64_t layer_rows = layer.size() / (w * 4);
  const Span cols = on_canvas(x, w, W);
  const Span rows = on_canvas(y, h, H);
  if (cols.first >= cols.last) return;
  for_rows(rows.first, rows.last, [&](uint64_t j) {
    const Tap4& e = taps_y[j];
    if (!tap_fits(e, layer_rows)) return;
    uint8_t* row = frame.data() + static_cast<uint64_t>(y + static_cast<int64_t>(j)) * W * 4;
    place_row(layer.data(), w, e, full ? nullptr : mask->px.data() + j * w, row, x, cols);
  });
}

namespace {

constexpr uint32_t kI420Band = 16;  // rows, even

// Rows [r, r + rows) of a W x H BGRA picture (r and rows even) into its I420 planes.
void i420_band(const uint8_t* bgra, uint32_t W, uint32_t H, uint8_t* out, uint32_t r, uint32_t rows) {
  uint8_t* y = out;
  uint8_t* u = y + size_t{W} * H;
  uint8_t* v = u + size_t{W / 2} * (H / 2);
  const int w = static_cast<int>(W);
  // libyuv's "ARGB" is B, G, R, A in memory.
  libyuv::ARGBToI420(bgra + size_t{r} * W * 4, w * 4, y + size_t{r} * W, w, u + size_t{r / 2} * (W / 2),
                     w / 2, v + size_t{r / 2} * (W / 2), w / 2, w, static_cast<int>(rows));
}

bool i420_fits(std::span<const uint8_t> bgra, uint32_t W, uint32_t H, std::span<uint8_t> out) {
  return W % 2 == 0 && H % 2 == 0 && bgra.size() >= mul(mul(W, H), 4) && out.size() >= mul(W, H) / 2 * 3;
}

}  // namespace

// W x H BGRA (both even) to I420 planes, BT.601 limited range as the recorder writes them. Each
// pair of rows makes its chroma row alone, so bands of row pairs go to the thread pool and give
// the bytes one call over the whole picture would.
void bgra_to_i420(std::span<const uint8_t> bgra, uint32_t W, uint32_t H, std::span<uint8_t> out) {
  bgra_to_i420_rows(bgra, W, H, out, 0, H);
}

void bgra_to_i420_rows(std::span<const uint8_t> bgra, uint32_t W, uint32_t H, std::span<uint8_t> out,
                       uint32_t first, uint32_t last) {
  if (!i420_fits(bgra, W, H, out)) return;
  first &= ~1u;
  last = std::min(last + (last & 1u), H);
  if (first >= last) return;
  for_rows(0, (last - first + kI420Band - 1) / kI420Band, [&](uint64_t band) {
    const uint32_t r = first + static_cast<uint32_t>(band) * kI420Band;
    i420_band(bgra.data(), W, H, out.data(), r, std::min(kI420Band, last - r));
  });
}

namespace {

// BT.601 in limited range at 10 bits, in 1/2^16: Y spans 64..940 and Cb, Cr 64..960 for 0..255.
constexpr int64_t fx(double v) { return static_cast<int64_t>(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }
constexpr double kYs = 876.0 / 255.0, kCs = 896.0 / 255.0;
constexpr int32_t kYr = fx(0.299 * kYs), kYg = fx(0.587 * kYs), kYb = fx(0.114 * kYs);
constexpr int32_t kUr = fx(-0.168736 * kCs), kUg = fx(-0.331264 * kCs), kUb = fx(0.5 * kCs);
constexpr int32_t kVr = fx(0.5 * kCs), kVg = fx(-0.418688 * kCs), kVb = fx(-0.081312 * kCs);

void yuv422p10_row(const uint8_t* px, uint32_t W, uint16_t* y, uint16_t* u, uint16_t* v) {
  for (uint32_t x = 0; x < W; x += 2, px += 8) {
    const int32_t b0 = px[0], g0 = px[1], r0 = px[2], b1 = px[4], g1 = px[5], r1 = px[6];
    y[x] = static_cast<uint16_t>(((64 << 16) + kYr * r0 + kYg * g0 + kYb * b0 + (1 << 15)) >> 16);
    y[x + 1] = static_cast<uint16_t>(((64 << 16) + kYr * r1 + kYg * g1 + kYb * b1 + (1 << 15)) >> 16);
    // The pair's sum: weights of half, one more bit to shift.
    const int32_t r = r0 + r1, g = g0 + g1, b = b0 + b1;
    u[x / 2] = static_cast<uint16_t>(((512 << 17) + kUr * r + kUg * g + kUb * b + (1 << 16)) >> 17);
    v[x / 2] = static_cast<uint16_t>(((512 << 17) + kVr * r + kVg * g + kVb * b + (1 << 16)) >> 17);
  }
}

}  // namespace

void bgra_to_yuv422p10(std::span<const uint8_t> bgra, uint32_t W, uint32_t H, std::span<uint8_t> out) {
  const uint64_t pixels = uint64_t{W} * H;
  if (W % 2 || bgra.size() < pixels * 4 || out.size() < pixels * 4) return;
  auto* y = reinterpret_cast<uint16_t*>(out.data());
  uint16_t* u = y + pixels;
  uint16_t* v = u + pixels / 2;
  for_rows(0, H, [&](uint64_t r) {
    yuv422p10_row(bgra.data() + r * W * 4, W, y + r * W, u + r * W / 2, v + r * W / 2);
  });
}

namespace {

// Weights in 1/2^14; sums are truncated, as store_channel truncates on the BGRA path.
constexpr int kRunShift = 14;

// Appends the entry of `from` (one or two screen pixels, sharing the weight equally) over the
// samples index / step of n to `out`: the weights of a sample summed, the run moved inside [0, n).
bool add_run_tap(RunTaps& out, std::span<const Tap4> from, uint32_t step, uint64_t n) {
  const uint32_t k = out.k;
  if (n < k || n > std::numeric_limits<uint32_t>::max() - k) return false;
  uint64_t lo = kNone, hi = 0;
  for (const Tap4& e : from)
    for (uint64_t i : e.idx) {
      if (i / step >= n) return false;
      lo = std::min(lo, i / step);
      hi = std::max(hi, i / step);
    }
  if (hi - lo >= k) return false;
  const uint64_t start = std::min<uint64_t>(lo, n - k);
  std::array<double, 8> w{};
  for (const Tap4& e : from)
    for (int t = 0; t < 4; ++t) w[e.idx[t] / step - start] += static_cast<double>(e.w[t]) / from.size();
  // Rounded one by one, then what the rounding lost or gained put on the largest weight, so a flat
  // picture stays flat.
  double sum = 0.0;
  int32_t qsum = 0;
  uint32_t largest = 0;
  std::array<int32_t, 8> q{};
  for (uint32_t t = 0; t < k; ++t) {
    sum += w[t];
    q[t] = static_cast<int32_t>(std::lround(w[t] * (1 << kRunShift)));
    qsum += q[t];
    if (std::fabs(w[t]) > std::fabs(w[largest])) largest = t;
  }
  q[largest] += static_cast<int32_t>(std::lround(sum * (1 << kRunShift))) - qsum;
  out.start.push_back(static_cast<uint32_t>(start));
  for (uint32_t t = 0; t < k; ++t) {
    if (q[t] < std::numeric_limits<int16_t>::min() || q[t] > std::numeric_limits<int16_t>::max())
      return false;
    out.w.push_back(static_cast<int16_t>(q[t]));
  }
  return true;
}

uint8_t run_store(int32_t acc, uint8_t lo, uint8_t hi) {
  return static_cast<uint8_t>(std::clamp<int32_t>(acc >> kRunShift, lo, hi));
}

void run_row_scalar(const uint8_t* in, const RunTaps& x, uint8_t* out, uint64_t from, uint64_t to, uint8_t lo,
                    uint8_t hi) {
  for (uint64_t i = from; i < to; ++i) {
    const uint8_t* p = in + x.start[i];
    const int16_t* w = x.w.data() + i * x.k;
    int32_t acc = 0;
    for (uint32_t t = 0; t < x.k; ++t) acc += int32_t{w[t]} * p[t];
    out[i] = run_store(acc, lo, hi);
  }
}

void rows_sum_scalar(const uint8_t* const* rows, const int16_t* w, uint32_t k, uint8_t* out, uint64_t from,
                     uint64_t n, uint8_t lo, uint8_t hi) {
  for (uint64_t c = from; c < n; ++c) {
    int32_t acc = 0;
    for (uint32_t t = 0; t < k; ++t) acc += int32_t{w[t]} * rows[t][c];
    out[c] = run_store(acc, lo, hi);
  }
}

// Weights t and t + 1 as the two 16-bit halves of one lane, for a multiply-add over two rows.
int32_t weight_pair(const int16_t* w) {
  return static_cast<int32_t>(static_cast<uint16_t>(w[0]) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(w[1])) << 16));
}

// Eight 32-bit sums in the order (0, 1, 4, 5, 2, 3, 6, 7), rounded, held and stored as bytes.
MORVIX_AVX2 inline void store_8_sums(__m256i s, const __m256i order, uint8_t* out, __m256i lo, __m256i hi) {
  s = _mm256_srai_epi32(s, kRunShift);
  s = _mm256_permutevar8x32_epi32(s, order);
  s = _mm256_min_epi32(_mm256_max_epi32(s, lo), hi);
  const __m128i s16 = _mm_packus_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(s16, s16));
}

// Two pixels' runs of 8 bytes times their weights: four sums of two products per pixel.
MORVIX_AVX2 inline __m256i pair_sums(__m128i bytes, const __m256i* w) {
  return _mm256_madd_epi16(_mm256_cvtepu8_epi16(bytes), _mm256_loadu_si256(w));
}

// The 4 bytes at each of 8 offsets (or the 8 at each of 4), loaded one by one: a gather costs
// more than its loads on many processors.
MORVIX_AVX2 inline __m256i load_8_runs_of_4(const uint8_t* in, const uint32_t* st) {
  auto at = [&](int j) {
    int32_t v;
    std::memcpy(&v, in + st[j], 4);
    return v;
  };
  const __m128i a = _mm_setr_epi32(at(0), at(1), at(2), at(3));
  const __m128i b = _mm_setr_epi32(at(4), at(5), at(6), at(7));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

MORVIX_AVX2 inline __m256i load_4_runs_of_8(const uint8_t* in, const uint32_t* st) {
  auto at = [&](int j) {
    int64_t v;
    std::memcpy(&v, in + st[j], 8);
    return v;
  };
  const __m128i a = _mm_set_epi64x(at(1), at(0));
  const __m128i b = _mm_set_epi64x(at(3), at(2));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

// Runs of 4 (32 bits loaded per pixel) and of 8 (64 bits), eight pixels at a time.
MORVIX_AVX2 void run_row_avx2(const uint8_t* in, const RunTaps& x, uint8_t* out, uint8_t lo, uint8_t hi) {
  const __m256i vlo = _mm256_set1_epi32(lo), vhi = _mm256_set1_epi32(hi);
  const uint32_t* st = x.start.data();
  const int16_t* w = x.w.data();
  const uint64_t n = x.size();
  uint64_t i = 0;
  if (x.k == 4) {
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    for (; i + 8 <= n; i += 8) {
      const __m256i px = load_8_runs_of_4(in, st + i);
      const __m256i* wi = reinterpret_cast<const __m256i*>(w + i * 4);
      const __m256i m0 =
          _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(px)), _mm256_loadu_si256(wi));
      const __m256i m1 = _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(px, 1)),
                                           _mm256_loadu_si256(wi + 1));
      // (0 1 4 5 | 2 3 6 7)
      store_8_sums(_mm256_hadd_epi32(m0, m1), order, out + i, vlo, vhi);
    }
  } else if (x.k == 8) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; i + 8 <= n; i += 8) {
      const __m256i q0 = load_4_runs_of_8(in, st + i);
      const __m256i q1 = load_4_runs_of_8(in, st + i + 4);
      const __m256i* wi = reinterpret_cast<const __m256i*>(w + i * 8);
      const __m256i ab = _mm256_hadd_epi32(pair_sums(_mm256_castsi256_si128(q0), wi),
                                           pair_sums(_mm256_extracti128_si256(q0, 1), wi + 1));
      const __m256i cd = _mm256_hadd_epi32(pair_sums(_mm256_castsi256_si128(q1), wi + 2),
                                           pair_sums(_mm256_extracti128_si256(q1, 1), wi + 3));
      // (0 2 4 6 | 1 3 5 7)
      store_8_sums(_mm256_hadd_epi32(ab, cd), order, out + i, vlo, vhi);
    }
  }
  run_row_scalar(in, x, out, i, n, lo, hi);
}

// Sixteen columns at a time, the rows taken two by two.
MORVIX_AVX2 void rows_sum_avx2(const uint8_t* const* rows, const int16_t* w, uint32_t k, uint8_t* out,
                               uint64_t n, uint8_t lo, uint8_t hi) {
  __m256i wp[4];
  for (uint32_t t = 0; t + 1 < k; t += 2) wp[t / 2] = _mm256_set1_epi32(weight_pair(w + t));
  const __m128i vlo = _mm_set1_epi8(static_cast<char>(lo)), vhi = _mm_set1_epi8(static_cast<char>(hi));
  uint64_t c = 0;
  for (; c + 16 <= n; c += 16) {
    __m256i acc_lo = _mm256_setzero_si256(), acc_hi = _mm256_setzero_si256();
    for (uint32_t t = 0; t + 1 < k; t += 2) {
      const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + c)));
      const __m256i b =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t + 1] + c)));
      acc_lo = _mm256_add_epi32(acc_lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), wp[t / 2]));
      acc_hi = _mm256_add_epi32(acc_hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), wp[t / 2]));
    }
    const __m256i s16 =
        _mm256_packs_epi32(_mm256_srai_epi32(acc_lo, kRunShift), _mm256_srai_epi32(acc_hi, kRunShift));
    const __m256i u8 = _mm256_permute4x64_epi64(_mm256_packus_epi16(s16, s16), 0x08);
    const __m128i r = _mm_min_epu8(_mm_max_epu8(_mm256_castsi256_si128(u8), vlo), vhi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), r);
  }
  rows_sum_scalar(rows, w, k, out, c, n, lo, hi);
}

bool use_avx512_vbmi() {
  static const bool has = __builtin_cpu_supports("avx512vbmi");
  return has && use_avx512();
}

// Where each sample of the runs of 64 / k outputs lies within the 64 bytes from the first one's
// start, for the AVX-512 horizontal kernel.
void group_runs(RunTaps& t) {
  const uint32_t g = 64 / t.k;
  const size_t groups = t.size() / g;
  t.within.assign(groups * 64, 0);
  t.grouped.assign(groups, 1);
  for (size_t q = 0; q < groups; ++q) {
    const uint32_t base = t.start[q * g];
    for (uint32_t j = 0; j < g && t.grouped[q]; ++j) {
      const uint32_t s = t.start[q * g + j];
      if (s < base || s - base + t.k > 64) {
        t.grouped[q] = 0;
        break;
      }
      for (uint32_t k = 0; k < t.k; ++k) t.within[q * 64 + j * t.k + k] = static_cast<uint8_t>(s - base + k);
    }
  }
}

#define MORVIX_AVX512_VBMI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// A group's 64 bytes read once (no further than the row's `width`), its runs picked out of them.
MORVIX_AVX512_VBMI void run_row_avx512(const uint8_t* in, uint64_t width, const RunTaps& x, uint8_t* out,
                                       uint8_t lo, uint8_t hi) {
  const uint32_t k = x.k, g = 64 / k;
  const __m512i vlo = _mm512_set1_epi32(lo), vhi = _mm512_set1_epi32(hi);
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  const size_t groups = x.grouped.size();
  for (size_t q = 0; q < groups; ++q) {
    const size_t i = q * g;
    if (!x.grouped[q]) {
      run_row_scalar(in, x, out, i, i + g, lo, hi);
      continue;
    }
    const uint64_t base = x.start[i];
    const uint64_t avail = width - base;
    const __mmask64 m = avail >= 64 ? ~__mmask64{0} : (__mmask64{1} << avail) - 1;
    const __m512i bytes = _mm512_permutexvar_epi8(_mm512_loadu_si512(x.within.data() + q * 64),
                                                  _mm512_maskz_loadu_epi8(m, in + base));
    const int16_t* w = x.w.data() + i * k;
    const __m512i a =
        _mm512_madd_epi16(_mm512_cvtepu8_epi16(_mm512_castsi512_si256(bytes)), _mm512_loadu_si512(w));
    const __m512i b = _mm512_madd_epi16(_mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(bytes, 1)),
                                        _mm512_loadu_si512(w + 32));
    // Neighbouring sums added: a run of 4 is one output, a run of 8 two halves of one.
    __m512i s = _mm512_add_epi32(_mm512_permutex2var_epi32(a, even, b), _mm512_permutex2var_epi32(a, odd, b));
    if (k == 8) {
      const __m512i zero = _mm512_setzero_si512();
      s = _mm512_add_epi32(_mm512_permutex2var_epi32(s, even, zero), _mm512_permutex2var_epi32(s, odd, zero));
    }
    s = _mm512_srai_epi32(s, kRunShift);
    const __m128i packed = _mm512_cvtepi32_epi8(_mm512_min_epi32(_mm512_max_epi32(s, vlo), vhi));
    if (k == 8)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), packed);
    else
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
  }
  run_row_scalar(in, x, out, groups * g, x.size(), lo, hi);
}

// rows_sum_avx2 on 32 columns at a time.
MORVIX_AVX512 void rows_sum_avx512(const uint8_t* const* rows, const int16_t* w, uint32_t k, uint8_t* out,
                                   uint64_t n, uint8_t lo, uint8_t hi) {
  __m512i wp[4];
  for (uint32_t t = 0; t + 1 < k; t += 2) wp[t / 2] = _mm512_set1_epi32(weight_pair(w + t));
  const __m512i qwords = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i vlo = _mm256_set1_epi8(static_cast<char>(lo)), vhi = _mm256_set1_epi8(static_cast<char>(hi));
  // The last columns through a mask: nothing past the rows is read or written.
  for (uint64_t c = 0; c < n; c += 32) {
    const __mmask32 m = n - c >= 32 ? ~__mmask32{0} : (__mmask32{1} << (n - c)) - 1;
    __m512i acc_lo = _mm512_setzero_si512(), acc_hi = _mm512_setzero_si512();
    for (uint32_t t = 0; t + 1 < k; t += 2) {
      const __m512i a = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, rows[t] + c));
      const __m512i b = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, rows[t + 1] + c));
      acc_lo = _mm512_add_epi32(acc_lo, _mm512_madd_epi16(_mm512_unpacklo_epi16(a, b), wp[t / 2]));
      acc_hi = _mm512_add_epi32(acc_hi, _mm512_madd_epi16(_mm512_unpackhi_epi16(a, b), wp[t / 2]));
    }
    const __m512i s16 =
        _mm512_packs_epi32(_mm512_srai_epi32(acc_lo, kRunShift), _mm512_srai_epi32(acc_hi, kRunShift));
    const __m512i u8 = _mm512_permutexvar_epi64(qwords, _mm512_packus_epi16(s16, s16));
    _mm256_mask_storeu_epi8(out + c, m,
                            _mm256_min_epu8(_mm256_max_epu8(_mm512_castsi512_si256(u8), vlo), vhi));
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool run_fits(const RunTaps& t, uint64_t n) {
  if (t.k == 0 || t.k > 8 || t.k % 2 || t.w.size() != t.start.size() * t.k) return false;
  for (uint32_t s : t.start)
    if (s + uint64_t{t.k} > n) return false;
  return true;
}

}  // namespace

bool i420_screen_taps(const CanvasLayout& canvas, const ScreenTaps& taps, uint32_t sw, uint32_t sh,
                      uint32_t row_first, uint32_t row_last, I420Screen& out) {
  for (auto [t, k] : {std::pair(&out.yx, 4u), {&out.yy, 4u}, {&out.cx, 8u}, {&out.cy, 8u}}) {
    t->k = k;
    t->start.clear();
    t->w.clear();
  }
  const int64_t x0 = canvas.x0, y0 = canvas.y0, rw = static_cast<int64_t>(canvas.rw),
                rh = static_cast<int64_t>(canvas.rh);
  if (sw % 2 || sh % 2 || row_first % 2 || row_last % 2 || row_first >= row_last || x0 < 0 || y0 < 0 ||
      x0 + rw > canvas.W || taps.x.size() != canvas.rw || taps.y.size() != canvas.rh || row_first < y0 ||
      row_last > y0 + rh)
    return false;
  out.row_first = row_first;
  out.row_last = row_last;
  out.c_first = static_cast<uint32_t>(x0 / 2);
  out.c_last = static_cast<uint32_t>((x0 + rw + 1) / 2);
  for (const Tap4& e : taps.x)
    if (!add_run_tap(out.yx, std::span(&e, 1), 1, sw)) return false;
  for (uint32_t r = row_first; r < row_last; ++r)
    if (!add_run_tap(out.yy, std::span(&taps.y[r - y0], 1), 1, sh)) return false;
  // A chroma sample covers canvas columns 2c and 2c + 1; where only one of them is the screen's it
  // gets that one's chroma, which the frame then averages with the background's.
  for (int64_t c = out.c_first; c < out.c_last; ++c) {
    const int64_t a = std::max<int64_t>(2 * c - x0, 0), b = std::min<int64_t>(2 * c + 2 - x0, rw);
    if (!add_run_tap(out.cx, std::span(taps.x).subspan(a, b - a), 2, sw / 2)) return false;
  }
  for (uint32_t r = row_first; r < row_last; r += 2)
    if (!add_run_tap(out.cy, std::span(taps.y).subspan(r - y0, 2), 2, sh / 2)) return false;
  auto rows_of = [](const RunTaps& t, uint64_t& first, uint64_t& count) {
    const auto [lo, hi] = std::minmax_element(t.start.begin(), t.start.end());
    first = *lo;
    count = *hi + t.k - *lo;
  };
  group_runs(out.yx);
  group_runs(out.cx);
  rows_of(out.yy, out.y_first, out.y_rows);
  rows_of(out.cy, out.c_rows_first, out.c_rows);
  return true;
}

namespace {

void resample_plane_row(const uint8_t* in, uint64_t width, const RunTaps& x, uint8_t* out, uint8_t lo,
                        uint8_t hi) {
  if (use_avx512_vbmi() && x.grouped.size() == x.size() / (64 / x.k))
    run_row_avx512(in, width, x, out, lo, hi);
  else if (use_avx2())
    run_row_avx2(in, x, out, lo, hi);
  else
    run_row_scalar(in, x, out, 0, x.size(), lo, hi);
}

// Entry j of `y` over a layer `width` wide into `out`.
void place_plane_row(const uint8_t* layer, uint64_t width, const RunTaps& y, uint64_t j, uint8_t* out,
                     uint8_t lo, uint8_t hi) {
  const uint8_t* rows[8];
  for (uint32_t t = 0; t < y.k; ++t) rows[t] = layer + (y.start[j] + t) * width;
  const int16_t* w = y.w.data() + j * y.k;
  if (use_avx512())
    rows_sum_avx512(rows, w, y.k, out, width, lo, hi);
  else if (use_avx2())
    rows_sum_avx2(rows, w, y.k, out, width, lo, hi);
  else
    rows_sum_scalar(rows, w, y.k, out, 0, width, lo, hi);
}

}  // namespace

bool make_i420_screen(const I420Screen& t, std::span<const uint8_t> src, uint32_t sw, uint32_t sh,
                      I420Layers layers) {
  const uint64_t cw = sw / 2, luma = uint64_t{sw} * sh, chroma = luma / 4;
  const uint64_t pw = t.c_last - t.c_first;
  if (sw % 2 || sh % 2 || src.size() < luma + 2 * chroma || !run_fits(t.yx, sw) || !run_fits(t.cx, cw) ||
      t.yx.size() == 0 || pw == 0 || t.y_first + t.y_rows > sh || t.c_rows_first + t.c_rows > sh / 2 ||
      layers.y.size() < t.yx.size() * sh || layers.u.size() < pw * (sh / 2) ||
      layers.v.size() < pw * (sh / 2))
    return false;
  // A unit of work is a source row pair: its two luma rows and its row of each chroma plane.
  const uint64_t first = std::min(t.y_first / 2, t.c_rows_first);
  const uint64_t last = std::max((t.y_first + t.y_rows + 1) / 2, t.c_rows_first + t.c_rows);
  for_rows(first, last, [&](uint64_t c) {
    for (uint64_t r = 2 * c; r < 2 * c + 2; ++r)
      if (r >= t.y_first && r < t.y_first + t.y_rows)
        resample_plane_row(src.data() + r * sw, sw, t.yx, layers.y.data() + r * t.yx.size(), 16, 235);
    if (c < t.c_rows_first || c >= t.c_rows_first + t.c_rows) return;
    resample_plane_row(src.data() + luma + c * cw, cw, t.cx, layers.u.data() + c * pw, 16, 240);
    resample_plane_row(src.data() + luma + chroma + c * cw, cw, t.cx, layers.v.data() + c * pw, 16, 240);
  });
  return true;
}

void place_i420_screen(const I420Screen& t, I420Layers layers, uint32_t sh, std::span<uint8_t> i420,
                       uint32_t W, uint32_t H, uint64_t x0, uint32_t first, uint32_t last) {
  const uint64_t pw = t.c_last - t.c_first, cw = W / 2, lw = t.yx.size();
  first = std::max(first, t.row_first);
  last = std::min(last, t.row_last);
  if (first % 2 || last % 2 || first >= last || i420.size() < mul(W, H) / 2 * 3 || x0 + lw > W ||
      t.c_last > cw || layers.y.size() < lw * sh || layers.u.size() < pw * (sh / 2) ||
      layers.v.size() < pw * (sh / 2) || !run_fits(t.yy, sh) || !run_fits(t.cy, sh / 2))
    return;
  uint8_t* Y = i420.data();
  uint8_t* U = Y + size_t{W} * H;
  uint8_t* V = U + cw * (H / 2);
  for_rows(first / 2, last / 2, [&](uint64_t c) {
    const uint64_t j = 2 * c - t.row_first;
    for (uint64_t r = 0; r < 2; ++r)
      place_plane_row(layers.y.data(), lw, t.yy, j + r, Y + (2 * c + r) * W + x0, 16, 235);
    place_plane_row(layers.u.data(), pw, t.cy, j / 2, U + c * cw + t.c_first, 16, 240);
    place_plane_row(layers.v.data(), pw, t.cy, j / 2, V + c * cw + t.c_first, 16, 240);
  });
}

void column_chroma(std::span<const uint8_t> bgra, uint32_t W, uint32_t H, uint32_t x, std::span<uint8_t> u,
                   std::span<uint8_t> v) {
  if (x >= W || H % 2 || bgra.size() < mul(mul(W, H), 4) || u.size() < H / 2 || v.size() < H / 2) return;
  std::vector<uint8_t> pairs(size_t{H} * 8);
  for (uint32_t r = 0; r < H; ++r) {
    std::memcpy(&pairs[size_t{r} * 8], &bgra[(size_t{r} * W + x) * 4], 4);
    std::memcpy(&pairs[size_t{r} * 8 + 4], &bgra[(size_t{r} * W + x) * 4], 4);
  }
  std::vector<uint8_t> y(size_t{H} * 2);
  libyuv::ARGBToI420(pairs.data(), 8, y.data(), 2, u.data(), 1, v.data(), 1, 2, static_cast<int>(H));
}

namespace {

// The screen's placing over the canvas, row by row: the background copied around the run the
// screen covers in full, then the screen's row through the mask.
class ScreenOver {
 public:
  ScreenOver(std::span<const uint8_t> layer, const TapTable& taps_y, const Mask& mask,
             std::span<uint8_t> frame, int32_t x0, int32_t y0, uint32_t W, uint32_t H,
             std::span<const uint8_t> background, std::span<const ColumnRun> skip)
      : layer_(layer),
        taps_y_(taps_y),
        mask_(mask),
        frame_(frame),
        x0_(x0),
        y0_(y0),
        H_(H),
        background_(background),
        skip_(skip),
        row_bytes_(uint64_t{W} * 4) {
    n_ = std::min(frame.size(), background.size());
    copied_ = row_bytes_ == 0 ? 0 : (n_ + row_bytes_ - 1) / row_bytes_;
    const bool whole = frame.size() >= mul(mul(W, H), 4);
    const uint64_t rw = mask.w;
    rh_ = taps_y.size();
    place_ = row_bytes_ != 0 && whole && rw != 0 && mask.h == rh_ && mask.px.size() >= mul(rw, rh_);
    layer_rows_ = place_ ? layer.size() / (rw * 4) : 0;
    cols_ = on_canvas(x0, rw, W);
    rows_ = std::max<uint64_t>(copied_, whole ? H : 0);
  }
  // The rows there are: the frame's, or as many as both buffers hold.
  uint64_t rows() const { return rows_; }
  void row(uint64_t r) const {
    if (r < copied_) copy_row_around(frame_, background_, n_, row_bytes_, skip_, r);
    const int64_t j = static_cast<int64_t>(r) - y0_;
    if (!place_ || r >= H_ || cols_.first >= cols_.last || j < 0 || static_cast<uint64_t>(j) >= rh_) return;
    const Tap4& e = taps_y_[static_cast<uint64_t>(j)];
    if (!tap_fits(e, layer_rows_)) return;
    place_row(layer_.data(), mask_.w, e, mask_.px.data() + static_cast<uint64_t>(j) * mask_.w,
              frame_.data() + r * row_bytes_, x0_, cols_);
  }

 private:
  std::span<const uint8_t> layer_;
  const TapTable& taps_y_;
  const Mask& mask_;
  std::span<uint8_t> frame_;
  int32_t x0_, y0_;
  uint32_t H_;
  std::span<const uint8_t> background_;
  std::span<const ColumnRun> skip_;
  uint64_t row_bytes_, n_ = 0, copied_ = 0, rh_ = 0, layer_rows_ = 0, rows_ = 0;
  bool place_ = false;
  Span cols_;
};

}  // namespace

void place_screen_rows_over(std::span<const uint8_t> layer, const TapTable& taps_y, const Mask& mask,
                            std::span<uint8_t> frame, int32_t x0, int32_t y0, uint32_t W, uint32_t H,
                            std::span<const uint8_t> background, std::span<const ColumnRun> skip,
                            uint32_t first, uint32_t last) {
  const ScreenOver over(layer, taps_y, mask, frame, x0, y0, W, H, background, skip);
  for_rows(first, std::min<uint64_t>(last, over.rows()), [&](uint64_t r) { over.row(r); });
}

void place_screen_window(std::span<const uint8_t> layer, uint64_t layer_w, const TapTable& taps_y,
                         const Mask& mask, std::span<uint8_t> frame, int32_t x0, int32_t y0, uint32_t W,
                         uint32_t H, uint64_t column, uint32_t first, uint32_t last) {
  const uint64_t rh = taps_y.size();
  if (layer_w == 0 || mask.h != rh || mask.px.size() < mul(mask.w, rh) || column > mask.w ||
      layer_w > mask.w - column || frame.size() < mul(mul(W, H), 4))
    return;
  const int64_t x = int64_t{x0} + static_cast<int64_t>(column);
  const Span cols = on_canvas(x, layer_w, W);
  const uint64_t layer_rows = layer.size() / (layer_w * 4);
  if (cols.first >= cols.last) return;
  for_rows(first, std::min<uint64_t>(last, H), [&](uint64_t r) {
    const int64_t j = static_cast<int64_t>(r) - y0;
    if (j < 0 || static_cast<uint64_t>(j) >= rh) return;
    const Tap4& e = taps_y[static_cast<uint64_t>(j)];
    if (!tap_fits(e, layer_rows)) return;
    place_row(layer.data(), layer_w, e, mask.px.data() + static_cast<uint64_t>(j) * mask.w + column,
              frame.data() + r * W * 4, x, cols);
  });
}

void bgra_to_i420_box(std::span<const uint8_t> bgra, uint32_t W, uint32_t H, std::span<uint8_t> out,
                      uint32_t first, uint32_t last, uint32_t col_first, uint32_t col_last) {
  if (!i420_fits(bgra, W, H, out)) return;
  first &= ~1u;
  last = std::min(last + (last & 1u), H);
  col_first &= ~1u;
  col_last = std::min(col_last + (col_last & 1u), W);
  if (first >= last || col_first >= col_last) return;
  uint8_t* y = out.data();
  uint8_t* u = y + size_t{W} * H;
  uint8_t* v = u + size_t{W / 2} * (H / 2);
  const size_t cw = W / 2;
  libyuv::ARGBToI420(bgra.data() + (size_t{first} * W + col_first) * 4, static_cast<int>(W * 4),
                     y + size_t{first} * W + col_first, static_cast<int>(W),
                     u + first / 2 * cw + col_first / 2, static_cast<int>(cw),
                     v + first / 2 * cw + col_first / 2, static_cast<int>(cw),
                     static_cast<int>(col_last - col_first), static_cast<int>(last - first));
}

void place_screen_and_convert(std::span<const uint8_t> layer, const TapTable& taps_y, const Mask& mask,
                              std::span<uint8_t> frame, int32_t x0, int32_t y0, uint32_t W, uint32_t H,
                              std::span<const uint8_t> background, std::span<const ColumnRun> skip,
                              std::span<uint8_t> i420, const LayerRows& make_layer_rows) {
  if (W == 0) return;
  const bool convert = i420_fits(frame, W, H, i420);
  const uint64_t rh = taps_y.size();
  const ScreenOver over(layer, taps_y, mask, frame, x0, y0, W, H, background, skip);
  const uint64_t rows = over.rows();
  // Bands of the conversion's height: each is copied, placed and converted while it is still in
  // the cache of the thread that made it.
  auto band_pass = [&](uint64_t band) {
    const uint64_t a = band * kI420Band, b = std::min<uint64_t>(a + kI420Band, rows);
    for (uint64_t r = a; r < b; ++r) over.row(r);
    if (convert && a + kI420Band <= H)
      i420_band(frame.data(), W, H, i420.data(), static_cast<uint32_t>(a), kI420Band);
  };
  const uint64_t bands = (rows + kI420Band - 1) / kI420Band;
  if (!make_layer_rows) {
    for_rows(0, bands, band_pass);
  } else {
    // Top to bottom on this thread, the layer rows a few bands read made just before them, so they
    // too are read from the cache.
    constexpr uint64_t kBandsAtOnce = 4;
    uint64_t made = 0;  // layer rows below this one are made
    for (uint64_t g = 0; g < bands; g += kBandsAtOnce) {
      const uint64_t end = std::min(g + kBandsAtOnce, bands);
      uint64_t need = made;
      for (uint64_t r = g * kI420Band; r < std::min(end * kI420Band, rows); ++r) {
        const int64_t j = static_cast<int64_t>(r) - y0;
        if (j >= 0 && static_cast<uint64_t>(j) < rh) need = std::max(need, taps_y[j].idx[3] + 1);
      }
      if (need > made) make_layer_rows(made, need - 1);
      made = need;
      for (uint64_t b = g; b < end; ++b) band_pass(b);
    }
    make_layer_rows(made, std::numeric_limits<uint64_t>::max());
  }
  // The rows below the last whole band.
  if (convert && H % kI420Band) bgra_to_i420_rows(frame, W, H, i420, H - H % kI420Band, H);
}

}  // namespace morvix::render
