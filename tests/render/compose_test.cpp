#include "render/compose.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "morvix/common/files.h"
#include "run_tool.h"
#include "temp_dir.h"

namespace morvix::render {
namespace {

std::vector<uint8_t> noise(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The export composes each frame into a buffer that still holds an older frame, copies the
// background only where the screen does not cover in full, and keeps its tap tables while the zoom
// is still. Every frame must equal the same frame composed from nothing over a fresh background:
// nothing of the cursor, the ripples, the camera, its shadow or an older zoom may stay behind. A
// source picture that stays (numbered as such) keeps its screen layer only while the zoom does, and
// a source in the decoder's I420 planes composes as its conversion does. The I420 picture made
// with a frame is the frame's conversion, cursor and ripples included, whether the pool composes
// it or one thread does.
TEST(Compose, AFrameOverAnOlderOneIsTheFrameOverTheBackground) {
  ::morvix::testing::TempDir dir("compose");
  constexpr uint32_t kSw = 320, kSh = 240;
  timeline::EventsDoc doc;
  doc.frame = {kSw, kSh};
  doc.window = {0, 0, kSw, kSh};
  // The cursor runs from beyond the left edge across the screen and out at the bottom right.
  for (int i = 0; i <= 120; ++i) doc.samples.push_back({i / 120.0, -40 + i * 3, -20 + i * 2});
  doc.clicks = {{0.1, 100, 80, "left", true},
                {0.15, 100, 80, "left", false},
                {0.4, 300, 200, "left", true},
                {0.45, 300, 200, "left", false}};
  const auto events = dir.path() / "capture.events.json";
  ASSERT_TRUE(write_file_atomic(events, timeline::write_events_doc(doc)));

  struct Case {
    const char* name;
    double radius;
    bool camera;
    bool zoom;
    bool still = false;  // each source picture shown for 8 frames, numbered
    bool i420 = false;
  } cases[] = {
      {"square corners", 0.0, false, true},
      {"round corners and the camera", 16.0, true, true},
      {"no zoom", 24.0, false, false},
      {"still pictures through the zoom", 16.0, false, true, true},
      {"still I420 pictures and the camera", 16.0, true, true, true, true},
  };
  std::mt19937 rng(7);
  tbb::task_arena alone(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderConfig cfg;
    cfg.canvas_w = 400;
    cfg.canvas_h = 300;
    cfg.radius = c.radius;
    cfg.no_zoom = !c.zoom;
    if (c.camera)
      cfg.camera =
          RenderCamera{dir.path() / "capture.camera.mp4", timeline::CameraMeta{64, 48, 30.0, 0.0, {}}};
    auto p = prepare(events, cfg);
    ASSERT_TRUE(p) << p.error().full();
    if (c.i420) p->src_format = DecodeFormat::i420_bt601;
    Scratch scratch(*p);
    std::vector<std::vector<uint8_t>> ring(3, p->background);
    // The I420 pictures made with the frames, over older ones.
    std::vector<std::vector<uint8_t>> i420_ring(3, noise(rng, size_t{400} * 300 * 3 / 2));
    std::vector<uint8_t> src;
    for (int i = 0; i < 48; ++i) {
      const double t = i / 60.0;
      if (!c.still || i % 8 == 0) src = noise(rng, size_t{kSw} * kSh * (c.i420 ? 3 : 8) / 2);
      const auto cam = noise(rng, size_t{64} * 48 * 4);
      std::optional<std::span<const uint8_t>> cam_frame;
      if (c.camera) cam_frame = cam;
      std::vector<uint8_t>& reused = ring[i % ring.size()];
      std::optional<uint64_t> picture;
      if (c.still) picture = i / 8;
      std::vector<uint8_t>& i420 = i420_ring[i % i420_ring.size()];
      // Every other frame on one thread, where the layer is made band by band as it is placed.
      if (i % 2)
        alone.execute([&] { compose_frame(*p, cfg, t, src, cam_frame, scratch, reused, picture, i420); });
      else
        compose_frame(*p, cfg, t, src, cam_frame, scratch, reused, picture, i420);
      std::vector<uint8_t> fresh = p->background;
      Scratch fresh_scratch(*p);
      compose_frame(*p, cfg, t, src, cam_frame, fresh_scratch, fresh);
      ASSERT_EQ(reused, fresh) << "frame " << i;
      std::vector<uint8_t> converted_whole(i420.size());
      bgra_to_i420(fresh, 400, 300, converted_whole);
      ASSERT_EQ(i420, converted_whole) << "frame " << i;
      if (c.i420) {
        // The same frame from the BGRA the decoder would have handed over.
        std::vector<uint8_t> bgra(size_t{kSw} * kSh * 4);
        for (uint32_t r = 0; r < kSh; ++r)
          i420_row_to_bgra(src.data(), kSw, kSh, r, bgra.data() + size_t{r} * kSw * 4);
        Prepared as_bgra = *p;
        as_bgra.src_format = DecodeFormat::bgra;
        std::vector<uint8_t> converted = p->background;
        Scratch bgra_scratch(as_bgra);
        compose_frame(as_bgra, cfg, t, bgra, cam_frame, bgra_scratch, converted);
        ASSERT_EQ(converted, fresh) << "frame " << i;
      }
    }
  }
}

// Frames of an I420 source make the rows that are nothing but the screen, and the margins,
// straight in I420: within rounding (a code value or two) of the conversion of the frame the BGRA
// path makes of the same picture, on real ffmpeg pictures whose bars, edges and colours show a row
// or column put one off, or U and V swapped, at once. Over zooms, corners, cursor and ripples, a
// screen whose odd edges split chroma samples with the background, and pictures kept or changed.
TEST(Compose, I420RowsAreTheBgraPathsWithinRounding) {
  ::morvix::testing::TempDir dir("compose");
  constexpr uint32_t kSw = 320, kSh = 240, kFrames = 4;
  auto pictures = ::morvix::testing::run_piped(
      {::morvix::testing::kFfmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=60", "-frames:v",
       std::to_string(kFrames), "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
  ASSERT_TRUE(pictures && pictures->status.success());
  const size_t picture_bytes = size_t{kSw} * kSh * 3 / 2;
  ASSERT_EQ(pictures->out.size(), picture_bytes * kFrames);
  timeline::EventsDoc doc;
  doc.frame = {kSw, kSh};
  doc.window = {0, 0, kSw, kSh};
  for (int i = 0; i <= 60; ++i) doc.samples.push_back({i / 60.0, 40 + i * 4, 30 + i * 3});
  doc.clicks = {{0.02, 60, 50, "left", true}, {0.05, 60, 50, "left", false}};
  const auto events = dir.path() / "capture.events.json";
  ASSERT_TRUE(write_file_atomic(events, timeline::write_events_doc(doc)));

  struct Case {
    const char* name;
    uint32_t W, H;
    double radius;
    bool zoom, cursor, linear;
  } cases[] = {
      {"round corners, cursor and ripple", 400, 300, 16.0, true, true, false},
      {"square corners, no zoom", 400, 300, 0.0, false, false, false},
      {"odd edges", 398, 300, 12.0, true, true, false},
      {"linear taps, shrunk", 240, 180, 8.0, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderConfig cfg;
    cfg.canvas_w = c.W;
    cfg.canvas_h = c.H;
    cfg.radius = c.radius;
    cfg.no_zoom = !c.zoom;
    cfg.draw_cursor = c.cursor;
    cfg.linear_filter = c.linear;
    auto p = prepare(events, cfg);
    ASSERT_TRUE(p) << p.error().full();
    Prepared as_bgra = *p;
    p->src_format = DecodeFormat::i420_bt601;
    Scratch scratch(*p);
    std::vector<uint8_t> frame = p->background;
    std::mt19937 rng(3);
    tbb::task_arena alone(1);
    for (uint32_t i = 0; i < 8; ++i) {
      const double t = 0.3 + i / 60.0;
      const std::span<const uint8_t> src(
          reinterpret_cast<const uint8_t*>(pictures->out.data()) + (i / 2) * picture_bytes, picture_bytes);
      std::vector<uint8_t> i420 = noise(rng, size_t{c.W} * c.H * 3 / 2);
      // Over the frame before, its planes kept for a picture shown again, every other frame on one
      // thread: the bytes of a frame made from nothing.
      if (i % 2)
        alone.execute([&] { compose_frame(*p, cfg, t, src, std::nullopt, scratch, frame, i / 2, i420); });
      else
        compose_frame(*p, cfg, t, src, std::nullopt, scratch, frame, i / 2, i420);
      {
        Scratch fresh_scratch(*p);
        std::vector<uint8_t> fresh = p->background;
        std::vector<uint8_t> fresh_i420 = noise(rng, i420.size());
        compose_frame(*p, cfg, t, src, std::nullopt, fresh_scratch, fresh, std::nullopt, fresh_i420);
        ASSERT_EQ(i420, fresh_i420) << "frame " << i;
      }
      // The same frame from the BGRA the decoder would have handed over, then converted.
      std::vector<uint8_t> bgra(size_t{kSw} * kSh * 4);
      for (uint32_t r = 0; r < kSh; ++r)
        i420_row_to_bgra(src.data(), kSw, kSh, r, bgra.data() + size_t{r} * kSw * 4);
      std::vector<uint8_t> whole = as_bgra.background;
      Scratch bgra_scratch(as_bgra);
      compose_frame(as_bgra, cfg, t, bgra, std::nullopt, bgra_scratch, whole);
      std::vector<uint8_t> converted(i420.size());
      bgra_to_i420(whole, c.W, c.H, converted);
      const size_t luma = size_t{c.W} * c.H;
      // Rows outside the interior are the conversion itself; the interior's within its rounding.
      const uint32_t cw = c.W / 2;
      double sum[2] = {0, 0};
      size_t n[2] = {0, 0};
      size_t exact_off = 0;
      auto sample = [&](size_t k, bool chroma, bool interior) {
        const int d = std::abs(int{i420[k]} - int{converted[k]});
        if (!interior) {
          exact_off += d != 0;
          return;
        }
        sum[chroma] += d;
        ++n[chroma];
      };
      for (uint32_t r = 0; r < c.H; ++r) {
        const bool interior = r >= p->interior_first && r < p->interior_last;
        for (uint32_t x = 0; x < c.W; ++x) sample(size_t{r} * c.W + x, false, interior);
        if (r % 2 == 0)
          for (size_t plane : {luma, luma + luma / 4})
            for (uint32_t x = 0; x < cw; ++x) sample(plane + size_t{r / 2} * cw + x, true, interior);
      }
      EXPECT_EQ(exact_off, 0u) << "frame " << i;
      // A code value apart on the whole: the BGRA path cuts each channel twice and clips in RGB
      // where the straight path holds the planes' own range. A row or column one off, or U and V
      // swapped, are 1.4 and more.
      EXPECT_LE(sum[0] / n[0], 1.25) << "frame " << i;
      EXPECT_LE(sum[1] / n[1], 1.25) << "frame " << i;
    }
  }
}

}  // namespace
}  // namespace morvix::render
