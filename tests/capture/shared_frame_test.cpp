/*
 * Feeds hand-built frame mappings to on_frame_arrived and checks what a consumer gets from
 * SharedFrame through take_latest: the pixels, the size and the order of frames. Helpers build a
 * mapping whose pixels are known, the handler stores it whole, cropped or as I420, and the test
 * compares the taken buffer with values worked out from the source. The size, the frame count and
 * the first time stamp are read straight from the SharedFrame, since they change on arrival and
 * not on take. Two tests put the handler on a thread of its own to check publication order and
 * torn frames. The last one checks fit_i420 by itself, plane by plane.
 */
#include "morvix/capture/shared_frame.h"

#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "morvix/common/clock.h"

namespace morvix::capture {
namespace {

// The upper half of a coord value is its row number, far below 0xEEEE for the frames used here, so
// a padding word copied by mistake cannot pass for a pixel.
constexpr uint32_t kPad = 0xEEEEEEEEu;

// Row in the upper 16 bits, column in the lower, with bit 15 set so that even pixel (0, 0) is
// nonzero and differs from the zero fill outside a frame. Columns must stay below 0x8000 to remain
// distinct. Example: coord(2, 1) is 0x00018002.
uint32_t coord(uint32_t x, uint32_t y) { return (y << 16) | x | 0x8000u; }

// A mapping of exactly pitch * height bytes whose pixel (x, y) holds coord(x, y) and whose row
// padding holds kPad, so AddressSanitizer catches any read past the mapped frame.
struct SyntheticFrame {
  std::vector<uint8_t> bytes;
  platform::MappedFrame map;

  // The padding is filled in 4-byte steps, so pad_bytes should be a multiple of 4. A 5 x 3 frame
  // with 12 bytes of padding has a pitch of 32 and 96 bytes in all.
  SyntheticFrame(uint32_t w, uint32_t h, size_t pad_bytes = 0) {
    const size_t pitch = size_t{w} * 4 + pad_bytes;
    bytes.resize(pitch * h);
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) std::memcpy(&bytes[i], &kPad, 4);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t v = coord(x, y);
        std::memcpy(&bytes[y * pitch + x * 4], &v, 4);
      }
    }
    // The map is built on the vector's storage, so bytes must not be resized after this.
    map = platform::MappedFrame{bytes.data(), w, h, pitch};
  }
};

// A w x h mapping with every pixel set to `value`.
struct UniformFrame {
  std::vector<uint32_t> pixels;
  platform::MappedFrame map;
  UniformFrame(uint32_t w, uint32_t h, uint32_t value) : pixels(size_t{w} * h, value) {
    map = platform::MappedFrame{reinterpret_cast<const uint8_t*>(pixels.data()), w, h, size_t{w} * 4};
  }
  // Writes in place without reallocating, which keeps map valid between frames.
  void fill(uint32_t value) { std::fill(pixels.begin(), pixels.end(), value); }
};

// Stored BGRA rows are packed with no padding: pixel (4, 2) of a buffer 5 wide starts at byte (2 *
// 5 + 4) * 4 = 56. There is no bounds check here, so callers compare the buffer's size first.
uint32_t pixel_at(const FrameBuffer& b, uint32_t x, uint32_t y) {
  uint32_t v;
  std::memcpy(&v, &b.data[(size_t{y} * b.width + x) * 4], 4);
  return v;
}

// Starts from an empty optional, so no earlier buffer goes in. If nothing waits, the failure is
// recorded and an empty buffer comes back, which then fails the caller's size checks.
FrameBuffer take(SharedFrame& shared) {
  std::optional<FrameBuffer> held;
  EXPECT_TRUE(shared.take_latest(held));
  return held ? std::move(*held) : FrameBuffer{};
}

TEST(OnFrameArrived, RowPaddingNeverReachesTheBuffer) {
  SyntheticFrame frame(5, 3, 12);
  SharedFrame shared;
  ASSERT_TRUE(on_frame_arrived(shared, frame.map));
  const FrameBuffer b = take(shared);
  ASSERT_EQ(b.width, 5u);
  ASSERT_EQ(b.height, 3u);
  ASSERT_EQ(b.data.size(), 5u * 3 * 4);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(pixel_at(b, x, y), coord(x, y)) << x << "," << y;
  EXPECT_EQ(shared.current_size(), (FrameSize{5, 3}));
  EXPECT_EQ(shared.frames_captured.load(), 1u);
}

TEST(OnFrameArrived, RefusesAPitchShorterThanTheRow) {
  SyntheticFrame frame(4, 2);
  platform::MappedFrame bad = frame.map;
  // Four pixels need 16 bytes, so this row is one pixel short.
  bad.pitch = 12;
  SharedFrame shared;
  const Status s = on_frame_arrived(shared, bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "帧映射无效");
  EXPECT_FALSE(shared.current_size());
  // A refused frame leaves the state untouched; zero means that no frame has arrived yet.
  EXPECT_EQ(shared.first_qpc.load(), 0);
}

struct CropCase {
  const char* name;
  uint32_t frame_w, frame_h;
  size_t pad;
  // Left, top, width, height. The offsets may be negative and the rectangle may lie outside the
  // frame.
  CropRect crop;
  // Expected: the stored size, the first source column and row, and how many of them exist.
  uint32_t out_w, out_h, src_x, src_y, src_cols, src_rows;
};

class CropTable : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropTable, KeepsTheRectangleInsideTheFrame) {
  const CropCase& c = GetParam();
  SyntheticFrame frame(c.frame_w, c.frame_h, c.pad);
  SharedFrame shared(c.crop);
  ASSERT_TRUE(on_frame_arrived(shared, frame.map));
  const FrameBuffer b = take(shared);
  ASSERT_EQ(b.width, c.out_w);
  ASSERT_EQ(b.height, c.out_h);
  ASSERT_EQ(b.data.size(), size_t{c.out_w} * c.out_h * 4);
  EXPECT_EQ(shared.current_size(), (FrameSize{c.out_w, c.out_h}));
  for (uint32_t r = 0; r < c.out_h; ++r) {
    for (uint32_t col = 0; col < c.out_w; ++col) {
      const bool inside = col < c.src_cols && r < c.src_rows;
      const uint32_t want = inside ? coord(c.src_x + col, c.src_y + r) : 0u;
      ASSERT_EQ(pixel_at(b, col, r), want) << "column " << col << " row " << r;
    }
  }
}

// Offsets are brought into the frame first, then the size is cut to what remains, with two pixels
// as the least. {5, 3, 10, 10} on 8 x 6 leaves 8 - 5 = 3 columns and 6 - 3 = 3 rows. {7, 5, 3, 3}
// would leave one, so it starts at (6, 4) and keeps 2 x 2. A negative offset becomes 0 without
// shrinking the size. A frame one pixel wide still gives two columns, the second zero.
INSTANTIATE_TEST_SUITE_P(
    Rects, CropTable,
    ::testing::Values(
        CropCase{"inside", 8, 6, 8, {2, 1, 3, 2}, 3, 2, 2, 1, 3, 2},
        CropCase{"negative_offsets", 8, 6, 0, {-3, -2, 4, 3}, 4, 3, 0, 0, 4, 3},
        CropCase{"past_right_and_bottom", 8, 6, 0, {5, 3, 10, 10}, 3, 3, 5, 3, 3, 3},
        CropCase{"last_column_and_row", 8, 6, 0, {7, 5, 3, 3}, 2, 2, 6, 4, 2, 2},
        CropCase{"far_outside", 8, 6, 0, {100, 100, 4, 4}, 2, 2, 6, 4, 2, 2},
        CropCase{"zero_size_becomes_two", 8, 6, 4, {3, 3, 0, 0}, 2, 2, 3, 3, 2, 2},
        CropCase{"one_pixel_frame", 1, 1, 0, {0, 0, 5, 5}, 2, 2, 0, 0, 1, 1},
        CropCase{"one_pixel_frame_offset", 1, 1, 0, {3, 3, 1, 1}, 2, 2, 0, 0, 1, 1},
        CropCase{"one_column_frame", 1, 4, 0, {0, 1, 3, 2}, 2, 2, 0, 1, 1, 2},
        CropCase{"region_on_monitor", 1920, 1080, 0, {100, 50, 640, 360}, 640, 360, 100, 50, 640, 360}),
    [](const ::testing::TestParamInfo<CropCase>& info) { return std::string(info.param.name); });

TEST(OnFrameArrived, OnlyTheNewestFrameWaitsAndFirstQpcIsSetOnce) {
  SharedFrame shared;
  UniformFrame a(4, 4, 1), b(6, 2, 2);
  const int64_t before = static_cast<int64_t>(qpc_now());
  ASSERT_TRUE(on_frame_arrived(shared, a.map));
  const int64_t first = shared.first_qpc.load();
  const int64_t after = static_cast<int64_t>(qpc_now());
  EXPECT_GE(first, before);
  EXPECT_LE(first, after);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the second frame comes at a later time
  ASSERT_TRUE(on_frame_arrived(shared, b.map));
  EXPECT_EQ(shared.first_qpc.load(), first);
  // Counts arrivals, so the frame that was replaced before anyone took it is included.
  EXPECT_EQ(shared.frames_captured.load(), 2u);
  EXPECT_EQ(shared.current_size(), (FrameSize{6, 2}));
  const FrameBuffer got = take(shared);
  EXPECT_EQ(got.width, 6u);
  EXPECT_EQ(got.height, 2u);
  EXPECT_EQ(pixel_at(got, 0, 0), 2u);
  std::optional<FrameBuffer> held;
  // A take empties the slot; without a new arrival the next one reports false.
  EXPECT_FALSE(shared.take_latest(held));
}

TEST(OnFrameArrived, HeldBufferKeepsItsOwnSizeWhenTheSourceResizes) {
  SharedFrame shared;
  UniformFrame small(4, 4, 7), large(8, 8, 9);
  ASSERT_TRUE(on_frame_arrived(shared, small.map));
  std::optional<FrameBuffer> held;
  ASSERT_TRUE(shared.take_latest(held));
  ASSERT_TRUE(on_frame_arrived(shared, large.map));
  // The loop still holds the small picture while the size already names the large one.
  EXPECT_EQ(shared.current_size(), (FrameSize{8, 8}));
  EXPECT_EQ(held->width, 4u);
  EXPECT_EQ(held->data.size(), 4u * 4 * 4);
  ASSERT_TRUE(shared.take_latest(held));
  EXPECT_EQ(held->width, 8u);
  EXPECT_EQ(held->height, 8u);
  EXPECT_EQ(held->data.size(), 8u * 8 * 4);
  EXPECT_EQ(pixel_at(*held, 7, 7), 9u);
}

TEST(OnFrameArrived, TwoBuffersCirculateOverAHundredHandOffs) {
  SharedFrame shared;
  UniformFrame frame(64, 32, 0);
  // Kept outside the loop so that each take passes the previous buffer back in. One buffer is held
  // while the other is filled, hence exactly two data addresses; a fresh allocation per frame
  // could show more.
  std::optional<FrameBuffer> held;
  std::set<const uint8_t*> seen;
  for (uint32_t i = 1; i <= 100; ++i) {
    frame.fill(i);
    ASSERT_TRUE(on_frame_arrived(shared, frame.map));
    ASSERT_TRUE(shared.take_latest(held));
    ASSERT_EQ(pixel_at(*held, 63, 31), i);
    seen.insert(held->data.data());
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(shared.frames_captured.load(), 100u);
}

TEST(OnFrameArrived, FirstQpcIsSetBeforeTheSizeAppears) {
  for (int round = 0; round < 200; ++round) {
    SharedFrame shared;
    UniformFrame frame(16, 16, 1);
    std::thread producer([&] { ASSERT_TRUE(on_frame_arrived(shared, frame.map)); });
    // Spins without sleeping to catch the moment the size appears. A handler that published the
    // size before the time stamp could then be seen with first_qpc still 0, and many rounds make
    // that narrow window likelier to be hit.
    while (!shared.current_size()) {
    }
    // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, which
    // ends the process.
    EXPECT_NE(shared.first_qpc.load(), 0) << "round " << round;
    producer.join();
  }
}

// The handler at full speed against a consumer taking at about 1 kHz; run it under
// -DMORVIX_SANITIZE=thread to check the locking.
TEST(SharedFrameStress, ConsumerSeesWholeFramesInOrder) {
  constexpr uint32_t kW = 96, kH = 54;
  SharedFrame shared;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    UniformFrame frame(kW, kH, 0);
    // Numbers start at 1 so that the first frame taken is already greater than last, which starts
    // at 0.
    for (uint32_t n = 1; !done.load(); ++n) {
      frame.fill(n);
      if (!on_frame_arrived(shared, frame.map)) return;
    }
  });
  std::optional<FrameBuffer> held;
  uint32_t last = 0;
  uint64_t taken = 0;
  // A count of takes, not a span of time: a loaded machine takes longer, never fewer. The deadline
  // only bounds a producer that stopped.
  constexpr uint64_t kTakes = 200;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (taken < kTakes && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!shared.take_latest(held)) continue;
    ++taken;
    ASSERT_EQ(held->width, kW);
    ASSERT_EQ(held->height, kH);
    ASSERT_EQ(held->data.size(), size_t{kW} * kH * 4);
    // The producer gives all pixels of a frame the same number, so one differing pixel means two
    // frames were mixed.
    const uint32_t n = pixel_at(*held, 0, 0);
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) ASSERT_EQ(pixel_at(*held, x, y), n) << "torn frame " << n;
    // Gaps are fine, as the producer outruns the consumer; a repeated or older frame is not.
    ASSERT_GT(n, last);
    last = n;
  }
  // Must come before the join, because the producer loops until it sees this flag.
  done = true;
  producer.join();
  EXPECT_EQ(taken, kTakes) << "the producer stopped";
  EXPECT_GE(shared.frames_captured.load(), taken);
  EXPECT_NE(shared.first_qpc.load(), 0);
}

}  // namespace
}  // namespace morvix::capture

namespace morvix::capture {
namespace {

// The I420 store is the BGRA store converted (BT.601, cut to even): the same pixels of the grab,
// crop and padding included, without the BGRA copy in between.
TEST(OnFrameArrived, I420StoreIsTheBgraStoreConverted) {
  struct Case {
    const char* name;
    uint32_t w, h;
    size_t pad;
    std::optional<CropRect> crop;
  };
  const Case cases[] = {
      {"whole frame", 64, 36, 0, std::nullopt},
      {"row padding", 30, 20, 12, std::nullopt},
      {"odd region inside", 64, 36, 8, CropRect{5, 3, 21, 15}},
      {"region on the last column and row", 40, 30, 0, CropRect{39, 29, 10, 10}},
      {"frame under two pixels", 1, 1, 0, CropRect{0, 0, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticFrame frame(c.w, c.h, c.pad);
    SharedFrame bgra(c.crop);
    SharedFrame yuv(c.crop, true);
    ASSERT_TRUE(on_frame_arrived(bgra, frame.map));
    ASSERT_TRUE(on_frame_arrived(yuv, frame.map));
    const FrameBuffer want_bgra = take(bgra);
    const FrameBuffer got = take(yuv);
    ASSERT_EQ(got.width, want_bgra.width);
    ASSERT_EQ(got.height, want_bgra.height);
    // Only the data is cut to even: width and height keep the stored size. The 21 x 15 region
    // still reports 21 x 15 but holds 20 x 14 pixels, that is 280 bytes of Y, then U at 280 and V
    // at 350 with 70 bytes each, 420 in all.
    const uint32_t ew = got.width & ~1u, eh = got.height & ~1u;
    std::vector<uint8_t> want(size_t{ew} * eh * 3 / 2);
    // The source stride uses the uncut width (21 * 4 = 84); with the even width each row would
    // start a pixel too early.
    libyuv::ARGBToI420(want_bgra.data.data(), static_cast<int>(want_bgra.width * 4), want.data(),
                       static_cast<int>(ew), want.data() + size_t{ew} * eh, static_cast<int>(ew / 2),
                       want.data() + size_t{ew} * eh * 5 / 4, static_cast<int>(ew / 2), static_cast<int>(ew),
                       static_cast<int>(eh));
    EXPECT_EQ(got.data, want);
    EXPECT_EQ(yuv.current_size(), (FrameSize{got.width, got.height}));
  }
}

TEST(FitI420, KeepsTheTopLeftAndFillsTheRestBlack) {
  // A 4 x 2 picture (Y 1..8, U 50..51, V 60..61) into 6 x 4, and into 2 x 2.
  FrameBuffer small{{1, 2, 3, 4, 5, 6, 7, 8, 50, 51, 60, 61}, 4, 2};
  std::vector<uint8_t> out;
  fit_i420(small, 7, 5, out);  // cut to 6 x 4
  // Black is Y 16 with U and V at 128, not zero. The result has 24 + 6 + 6 = 36 bytes, each plane
  // padded on its own.
  const std::vector<uint8_t> grown = {1,  2,  3,   4,   16,  16,  5,  6,  7,   8,   16,  16,
                                      16, 16, 16,  16,  16,  16,  16, 16, 16,  16,  16,  16,
                                      50, 51, 128, 128, 128, 128, 60, 61, 128, 128, 128, 128};
  EXPECT_EQ(out, grown);
  // Reuses the 36-byte vector, so the result must also shrink to 6 bytes with nothing left over.
  fit_i420(small, 2, 2, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 5, 6, 50, 60}));
}

}  // namespace
}  // namespace morvix::capture
