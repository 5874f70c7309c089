/*
 * Renders small synthetic takes through render_export and checks what comes out: frame counts,
 * pixels, sound streams, messages and the files left on disk. A typical test makes a source video
 * and an events file in the fixture's folder, starts from config(), changes the fields it is
 * about, renders, then decodes the result with ffmpeg or watches the frames through a tap. Frames
 * go first to the path render_file_path gives and reach the output path at the end, which the
 * cancel and failure tests depend on. Expected positions are computed with canvas_layout and
 * build_cam_geom, not written as fixed pixels.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gif_reference.h"
#include "morvix/common/files.h"
#include "morvix/render/burn_in.h"
#include "morvix/render/export.h"
#include "morvix/render/layout.h"
#include "morvix/render/pixels.h"
#include "take_dir.h"

namespace morvix::render {
namespace {

namespace fs = std::filesystem;
using media::EncoderKind;
using testing::kFfmpeg;

TEST(RenderArgv, DecoderAndFileNames) {
  // The argument order is part of the check: the input format must come before -i to apply to the
  // input. The path is element 5, which is what the next check indexes.
  EXPECT_EQ(decoder_argv("/t/capture.mp4"),
            (std::vector<std::string>{"-v", "error", "-f", "mov", "-i", "/t/capture.mp4", "-f", "rawvideo",
                                      "-pix_fmt", "bgra", "-"}));
  // A relative name that looks like an option or a protocol stays a file.
  EXPECT_EQ(decoder_argv("-x.mp4")[5], "./-x.mp4");
  // The last extension gives way to .render plus an extension, so an earlier .tmp stays in the
  // name and the render of a temporary file never shares a path with the render of the final one.
  EXPECT_EQ(render_file_path("/d/export_portal.mp4", EncoderKind::Libx264),
            fs::path("/d/export_portal.render.mp4"));
  EXPECT_EQ(render_file_path("/d/export_portal.tmp.mp4", EncoderKind::H264Nvenc),
            fs::path("/d/export_portal.tmp.render.mp4"));
  EXPECT_EQ(render_file_path("/d/export_portal.mov", EncoderKind::ProResKs),
            fs::path("/d/export_portal.render.mov"));
  // The folder is dropped from the filter, so the subtitle file is found only by an ffmpeg whose
  // working directory is that folder.
  EXPECT_EQ(burn_filter("/d/sub/export_slack.burn.ass"), "ass=filename=export_slack.burn.ass");
}

// Adds a ready render configuration to the temporary take folder and the media helpers that
// TakeDir supplies.
class Render : public testing::TakeDir {
 protected:
  // The baseline has no slices, camera, subtitles or sound, so each test sees just the feature it
  // turns on. A test about sound must set with_audio itself.
  RenderConfig config(uint32_t w = 320, uint32_t h = 180) {
    RenderConfig c;
    c.ffmpeg = kFfmpeg;
    c.canvas_w = w;
    c.canvas_h = h;
    c.encoder = media::default_h264_encoder();
    c.with_audio = false;
    c.bitrate = 2'000'000;
    return c;
  }
};

// The output runs at 60 frames per second, and a slice gives (end - start) / speed x 60 frames.
TEST_F(Render, FrameCountsFollowSlicesAndSpeeds) {
  const fs::path src = make_video("capture.mp4", "testsrc2=s=320x240:r=60", 61);
  struct Case {
    const char* name;
    std::vector<double> sample_times;
    std::vector<timeline::EditSlice> slices;
    uint64_t frames;
  };
  // The slice from 0.5 to 2.0 asks for 1.5 s x 60 = 90 frames although the 61-frame source ends
  // just after 1 s, so the missing ones are filled with its last frame. The final case has no
  // slices either, yet samples ending at 0.5 s bring the count from 61 to 60.
  const Case cases[] = {
      {"whole source, no samples", {}, {}, 61},
      {"half a second", {}, {{0, 0.5, 1}}, 30},
      {"speed 2 reads two frames per frame", {}, {{0, 1, 2}}, 30},
      {"speed 0.5 shows each frame twice", {}, {{0, 0.5, 0.5}}, 60},
      {"finite slice past the source end repeats the last frame", {}, {{0.5, 2.0, 1}}, 90},
      {"two slices in source order", {}, {{0.5, 0.75, 1}, {0, 0.25, 1}}, 30},
      {"last sample bounds the source", {0.0, 0.5}, {}, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timeline::EventsDoc doc = doc_of(320, 240);
    for (double t : c.sample_times) doc.samples.push_back({t, 10, 10});
    const fs::path ev = write_events(doc);
    RenderConfig cfg = config();
    cfg.slices = c.slices;
    // An estimate that matches no case, so a render that passed it on as the progress total would
    // be caught below.
    cfg.total_frames = 77;
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    cfg.progress = [&](uint64_t d, uint64_t t) { calls.emplace_back(d, t); };
    const fs::path out = dir_ / "export_slack.mp4";
    auto stats = render_export(src, ev, out, cfg);
    ASSERT_TRUE(stats) << stats.error().full();
    EXPECT_EQ(stats->frames, c.frames);
    // Length is measured in output time: one source second at speed 2 gives 30 frames and so 0.5
    // s.
    EXPECT_DOUBLE_EQ(stats->seconds, c.frames / 60.0);
    EXPECT_EQ(stats->width, 320u);
    EXPECT_EQ(stats->height, 180u);
    EXPECT_EQ(count_frames(out), c.frames);
    EXPECT_FALSE(fs::exists(render_file_path(out, cfg.encoder)));
    // The total is the frames the render writes, whatever the caller estimated.
    if (c.frames == 61) {
      // Progress is reported for frame 1 and then at multiples of 30, so 61 frames give three
      // calls and the last frame gets none of its own. A caller cannot wait for done to equal
      // total.
      EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 61}, {30, 61}, {60, 61}}));
    }
  }
}

TEST_F(Render, BackgroundCornersAndCursorWhereTheSamplesPutIt) {
  const fs::path src = make_video("capture.mp4", "color=c=black:s=320x240:r=60", 20);
  timeline::EventsDoc doc = doc_of(320, 240);
  // Two equal samples hold the pointer still at the centre of the 320x240 source for longer than
  // the rendered 0.1 s.
  doc.samples = {{0.0, 160, 120}, {5.0, 160, 120}};
  const fs::path ev = write_events(doc);
  const uint32_t W = 1280, H = 720;
  // The margin and source size have to be the ones the render uses, or the expected tip would lie
  // elsewhere than the drawn one.
  const CanvasLayout canvas = canvas_layout(W, H, 0.03, 320, 240, std::nullopt);
  // The tip of the arrow: the centre of the screen layer (the sample is the frame centre, zoom 1).
  const int tip_x = static_cast<int>(canvas.x0 + canvas.rw / 2.0);
  const int tip_y = static_cast<int>(canvas.y0 + canvas.rh / 2.0);

  for (bool cursor_on : {true, false}) {
    SCOPED_TRACE(cursor_on ? "cursor on" : "cursor off");
    RenderConfig cfg = config(W, H);
    cfg.draw_cursor = cursor_on;
    // 0.1 s gives 6 output frames, enough for the frame read below.
    cfg.slices = {{0, 0.1, 1}};
    const fs::path out = dir_ / "export.mp4";
    auto stats = render_export(src, ev, out, cfg);
    ASSERT_TRUE(stats) << stats.error().full();
    const std::string px = rgb_frame(out, 3);
    ASSERT_EQ(px.size(), size_t{W} * H * 3);
    // Reads one channel of a packed RGB picture, 3 bytes a pixel. The step through uint8_t matters
    // where char is signed: a level of 200 would otherwise read as -56 and fail the brightness
    // test.
    auto at = [&](int x, int y, int ch) {
      return static_cast<int>(static_cast<uint8_t>(px[(size_t(y) * W + x) * 3 + ch]));
    };
    // The gradient's ends: #0b1220 at the top, #1b2740 at the bottom (video levels lose a little).
    const int top[3] = {11, 18, 32}, bottom[3] = {27, 39, 64};
    // Both top corners share one colour, which shows that the gradient runs down the picture and
    // not across it.
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(at(0, 0, ch), top[ch], 6);
      EXPECT_NEAR(at(W - 1, 0, ch), top[ch], 6);
      EXPECT_NEAR(at(0, H - 1, ch), bottom[ch], 6);
    }
    // Finds the box around all bright pixels. The limits start outside the picture on the wrong
    // side, so the first hit sets all four. The threshold of 150 in every channel is far above the
    // gradient's highest level, 64, and the black video, which leaves the cursor alone.
    int min_x = W, min_y = H, max_x = -1, max_y = -1, bright = 0;
    for (int y = 0; y < static_cast<int>(H); ++y)
      for (int x = 0; x < static_cast<int>(W); ++x)
        if (at(x, y, 0) > 150 && at(x, y, 1) > 150 && at(x, y, 2) > 150) {
          ++bright;
          min_x = std::min(min_x, x), min_y = std::min(min_y, y);
          max_x = std::max(max_x, x), max_y = std::max(max_y, y);
        }
    // Without the cursor nothing may pass the threshold, which also proves the box below measures
    // the cursor. The limits are still at their starting values here, so the position checks are
    // skipped.
    if (!cursor_on) {
      EXPECT_EQ(bright, 0);
      continue;
    }
    ASSERT_GT(bright, 5);
    // The tip is the arrow's top left point, so it is compared with the smallest x and y, while
    // the largest ones only bound the size.
    EXPECT_NEAR(min_x, tip_x, 2);
    EXPECT_NEAR(min_y, tip_y, 2);
    // 0.0102 x W high: about 13 pixels, never the whole frame.
    EXPECT_LE(max_y - min_y, 16);
    EXPECT_LE(max_x - min_x, 16);
  }
}

// The tap sees the composed frames themselves, before the encoder changes a level.
TEST_F(Render, FrameTapSeesEveryFrameBeforeTheEncoder) {
  const fs::path src = make_video("capture.mp4", "color=c=black:s=320x240:r=60", 40);
  const fs::path ev = write_events(doc_of(320, 240));
  RenderConfig cfg = config();
  // 0.4 s of source at speed 2 lasts 0.2 s, which is 12 output frames.
  cfg.slices = {{0.1, 0.5, 2}};
  std::vector<double> times;
  cfg.frame_tap = [&](uint64_t i, double t, std::span<const uint8_t> bgra, uint32_t W, uint32_t H) {
    // Checked before the push, so the index must start at 0 and rise by one with no frame skipped
    // or repeated.
    EXPECT_EQ(i, times.size());
    times.push_back(t);
    // A failed ASSERT in a lambda returns from the lambda alone and the render goes on. The time
    // is stored before it, so the count checked after the render still holds.
    ASSERT_EQ(bgra.size(), size_t{W} * H * 4);
    // Bytes are in blue, green, red, alpha order, so 32, 18, 11 is the gradient's top colour
    // #0b1220. The match is exact because no video levels or compression have touched the frame
    // yet.
    EXPECT_EQ((std::vector<int>{bgra[0], bgra[1], bgra[2], bgra[3]}), (std::vector<int>{32, 18, 11, 255}));
    // The first pixel of the bottom row, where the gradient reaches its other end.
    const size_t last = (size_t{H} - 1) * W * 4;
    EXPECT_EQ((std::vector<int>{bgra[last], bgra[last + 1], bgra[last + 2]}), (std::vector<int>{64, 39, 27}));
  };
  auto stats = render_export(src, ev, dir_ / "export.mp4", cfg);
  ASSERT_TRUE(stats) << stats.error().full();
  ASSERT_EQ(times.size(), stats->frames);
  ASSERT_EQ(times.size(), 12u);
  // The tap's time is source time, not output time: at speed 2 each frame moves on by 2/60 s, from
  // 0.1 s to about 0.467 s.
  for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], 0.1 + i * 2.0 / 60, 1e-9);
}

// A GIF's render composes only the frames its 15 fps keeps and stores them exactly: the GIF made
// from it has the frames, and the pictures, of the GIF made from the full 60 fps render.
TEST_F(Render, GifRenderKeepsTheFramesTheGifShows) {
  // The GIF keeps one frame in four (60 / 15), so four lengths in a row cover every remainder: 40
  // divides evenly, and 41, 42 and 43 leave 1, 2 and 3 frames over.
  for (int frames : {40, 41, 42, 43}) {
    SCOPED_TRACE(frames);
    // Each source frame a flat grey of its own, so a frame taken one off shows.
    const fs::path src = make_video(
        "capture.mp4", "nullsrc=s=320x240:r=60,format=yuv420p,geq=lum='16+N*5':cb=128:cr=128", frames);
    const fs::path ev = write_events(doc_of(320, 240));
    std::vector<std::string> gifs;
    for (bool gif_frames : {false, true}) {
      RenderConfig cfg = config();
      cfg.gif_frames = gif_frames;
      const fs::path render = dir_ / (gif_frames ? "kept.tmp.mp4" : "all.tmp.mp4");
      const fs::path gif = dir_ / (gif_frames ? "kept.gif" : "all.gif");
      auto stats = render_export(src, ev, render, cfg);
      ASSERT_TRUE(stats) << stats.error().full();
      // The count stays that of the full 60 fps timeline even when gif_frames makes the render
      // compose about a quarter of it.
      EXPECT_EQ(stats->frames, static_cast<uint64_t>(frames));
      ASSERT_TRUE(encode_gif(kFfmpeg, render, gif, 320, 180, nullptr));
      gifs.push_back(
          run_ok({kFfmpeg, "-v", "error", "-i", gif.string(), "-f", "rawvideo", "-pix_fmt", "gray", "-"}));
    }
    // Equal sizes mean equal numbers of GIF frames, since both are decoded to one grey byte a
    // pixel at 320x180.
    ASSERT_EQ(gifs[0].size(), gifs[1].size());
    ASSERT_EQ(gifs[0].size() % (320 * 180), 0u);
    ASSERT_GT(gifs[0].size(), 0u);
    // The middle of the picture, frame by frame: within palette rounding, under one source step (5.8).
    for (size_t f = 0; f < gifs[0].size() / (320 * 180); ++f) {
      // Row 90, column 160 of frame f. A luma step of 5 becomes 5 x 255 / 219, about 5.8 grey
      // levels, so a neighbouring source frame would miss the tolerance of 5.
      const size_t at = f * 320 * 180 + 90 * 320 + 160;
      EXPECT_NEAR(uint8_t(gifs[0][at]), uint8_t(gifs[1][at]), 5) << "frame " << f;
    }
  }
}

// A GIF's render ends in the GIF's first pass, fed the render's own pictures: the GIF made of what
// it leaves is the very file both passes make of those pictures kept exactly at the canvas size
// (as a lossless canvas-size render held them), and of the render's file itself; no palette
// outlives its use. At the canvas size and scaled down to the GIF's.
TEST_F(Render, GifPaletteMadeBesideTheRenderGivesTheSameGif) {
  const fs::path src = make_video("capture.mp4", "testsrc2=s=320x240:r=60", 43);
  const fs::path ev = write_events(doc_of(320, 240));
  // One size below the GIF's limit of 960x540 and one above it, so both the unscaled and the
  // scaled path run.
  for (auto [W, H] : {std::pair<uint32_t, uint32_t>{320, 180}, {1280, 720}}) {
    SCOPED_TRACE(std::to_string(W) + "x" + std::to_string(H));
    RenderConfig cfg = config(W, H);
    cfg.gif_frames = true;
    std::string pictures;
    // Collects the planar frames in render order, to be encoded again losslessly as an independent
    // reference.
    cfg.i420_tap = [&](uint64_t, std::span<const uint8_t> i420) {
      pictures.append(reinterpret_cast<const char*>(i420.data()), i420.size());
    };
    const fs::path render = dir_ / "export_slack.tmp.mp4";
    auto stats = render_export(src, ev, render, cfg);
    ASSERT_TRUE(stats) << stats.error().full();
    ASSERT_TRUE(fs::exists(render_palette_path(render)));
    // An I420 frame takes W x H x 3 / 2 bytes, and 43 frames at one in four round up to 11.
    ASSERT_EQ(pictures.size(), size_t{W} * H * 3 / 2 * 11);
    // The same video under another name has no palette beside it, so its GIF has to go through
    // both passes. The render's own palette is used up by the first encode_gif call.
    const fs::path copy = dir_ / "copy.tmp.mp4";
    fs::copy_file(render, copy, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(write_file_atomic(dir_ / "pictures.yuv", pictures));
    const fs::path canvas = dir_ / "canvas.mp4";
    // Raw planar data carries no size, so the width and height given here must be those of the
    // tapped frames.
    run_ok(testing::lossless_canvas_argv(kFfmpeg, (dir_ / "pictures.yuv").string(), W, H, canvas.string()));
    ASSERT_TRUE(encode_gif(kFfmpeg, render, dir_ / "beside.gif", W, H, nullptr));
    ASSERT_TRUE(encode_gif(kFfmpeg, copy, dir_ / "passes.gif", W, H, nullptr));
    ASSERT_TRUE(encode_gif(kFfmpeg, canvas, dir_ / "canvas.gif", W, H, nullptr));
    EXPECT_FALSE(fs::exists(render_palette_path(render)));
    const auto beside = read_file(dir_ / "beside.gif"), passes = read_file(dir_ / "passes.gif"),
               from_canvas = read_file(dir_ / "canvas.gif");
    ASSERT_TRUE(beside && passes && from_canvas);
    ASSERT_GT(from_canvas->size(), 0u);
    // Compared as a bool, so a mismatch does not print two whole binary files.
    EXPECT_TRUE(*beside == *passes);
    EXPECT_TRUE(*beside == *from_canvas);
    // 320x180 keeps its size and 1280x720 comes out as 960x540.
    EXPECT_EQ(
        run_ok({testing::kFfprobe, "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                (dir_ / "beside.gif").string()}),
        std::to_string(std::min<uint32_t>(W, 960)) + "," + std::to_string(std::min<uint32_t>(H, 540)) + "\n");
  }

  RenderConfig cfg = config();
  cfg.gif_frames = true;
  const fs::path render = dir_ / "export_slack.tmp.mp4";
  // A cancelled render leaves no palette, not even an older one; nor does one that is not a GIF's.
  RenderConfig cancelled = cfg;
  // The flag is set before the render starts. It belongs to this copy alone, so cfg and plain are
  // never cancelled.
  cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
  RenderConfig plain = cfg;
  plain.gif_frames = false;
  // Each round first renders with cfg to leave a real palette at the shared path, then renders
  // over it. Without that first render the last check would pass with nothing to remove.
  for (const RenderConfig* c : {&cancelled, &plain}) {
    ASSERT_TRUE(render_export(src, ev, render, cfg));
    ASSERT_TRUE(fs::exists(render_palette_path(render)));
    // Comparing the pointer gives the expected outcome: the plain render succeeds and the
    // cancelled one fails, yet both must clear the old palette.
    EXPECT_EQ(bool(render_export(src, ev, render, *c)), c == &plain);
    EXPECT_FALSE(fs::exists(render_palette_path(render)));
  }
}

// A GIF's burned-in subtitles are in the pictures its palette is made of: white text on a dark
// picture stays white in the GIF, where a palette of the pictures without it has nothing near white.
TEST_F(Render, GifKeepsTheColoursOfItsBurnedInSubtitles) {
  const fs::path src = make_video("capture.mp4", "color=c=black:s=320x240:r=60", 43);
  const fs::path ev = write_events(doc_of(320, 240));
  RenderConfig cfg = config();
  cfg.gif_frames = true;
  // The arrow is bright as well, so it is turned off and any white found below can come only from
  // the text.
  cfg.draw_cursor = false;
  cfg.burn_ass = dir_ / "export_slack.burn.ass";
  // Wide letters give many white pixels, and the cue outlasts the 43 frames (about 0.72 s), so
  // every GIF frame must show it.
  const timeline::SubtitleCue cue{"WWWW MMMM", 0.0, 5.0};
  ASSERT_TRUE(write_file_atomic(*cfg.burn_ass, build_ass_subtitles(std::span(&cue, 1), 320, 180)));
  const fs::path render = dir_ / "export_slack.tmp.mp4";
  auto stats = render_export(src, ev, render, cfg);
  ASSERT_TRUE(stats) << stats.error().full();
  ASSERT_TRUE(encode_gif(kFfmpeg, render, dir_ / "export_slack.gif", 320, 180, nullptr));
  const std::string gray = run_ok({kFfmpeg, "-v", "error", "-i", (dir_ / "export_slack.gif").string(), "-f",
                                   "rawvideo", "-pix_fmt", "gray", "-"});
  ASSERT_EQ(gray.size(), 320u * 180 * 11);
  for (size_t f = 0; f < 11; ++f) {
    size_t white = 0;
    // Counts near-white pixels from row 120 down, the lowest third of the picture, where the text
    // is expected.
    for (size_t k = f * 320 * 180 + 120 * 320; k < (f + 1) * 320 * 180; ++k) white += uint8_t(gray[k]) >= 230;
    EXPECT_GT(white, 100u) << "frame " << f;
  }
}

TEST_F(Render, CancelRemovesTheRenderFileAndKeepsAnOlderOutput) {
  const fs::path src = make_video("capture.mp4", "testsrc2=s=320x240:r=60", 120);
  const fs::path ev = write_events(doc_of(320, 240));
  const fs::path out = dir_ / "export_portal.mp4";
  // A finished file already at the output path shows whether a cancelled render disturbs it.
  ASSERT_TRUE(write_file_atomic(out, "older export"));
  RenderConfig cfg = config();
  cfg.cancel = std::make_shared<std::atomic<bool>>(false);
  uint64_t last = 0;
  // Raises the flag from inside the render, at the first progress call. The flag is shared through
  // the pointer, so the running render sees the change.
  cfg.progress = [&](uint64_t d, uint64_t) {
    last = d;
    cfg.cancel->store(true);
  };
  auto stats = render_export(src, ev, out, cfg);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message(), "渲染已取消");
  EXPECT_EQ(last, 1u);  // read once per written frame: the second frame stops it
  EXPECT_FALSE(fs::exists(render_file_path(out, cfg.encoder)));
  // The old file survives because the new frames were going to the separate render file.
  EXPECT_EQ(*read_file(out), "older export");
}

TEST_F(Render, FailuresBeforeAnythingStarts) {
  // The video is valid in every case, so each failure comes from the one input the case spoils.
  const fs::path src = make_video("capture.mp4", "testsrc2=s=320x240:r=60", 5);
  ASSERT_TRUE(write_file_atomic(dir_ / "bad.json", "{\"version\": 1"));
  const fs::path zero = write_events(doc_of(0, 240), "zero.json");
  const fs::path good = write_events(doc_of(320, 240), "good.json");
  struct Case {
    fs::path events;
    std::string ffmpeg;
    std::string message;
    bool has_cause;
    // Has a default so that only the last case needs to name it.
    uint32_t canvas = 320;
  };
  // The 1x1 canvas is reported as 0x0: the message shows the size the render arrived at, not the
  // one requested.
  const Case cases[] = {
      {dir_ / "missing.json", kFfmpeg, "读取事件文件失败：", false},
      {dir_ / "bad.json", kFfmpeg, "解析事件文件失败", true},
      {zero, kFfmpeg, "事件文件里的画面尺寸无效：0x240", false},
      {good, "/nonexistent/ffmpeg", "启动解码器失败：", false},
      {good, kFfmpeg, "画面尺寸过小：0x0", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RenderConfig cfg = config(c.canvas, c.canvas);
    cfg.ffmpeg = c.ffmpeg;
    const fs::path out = dir_ / "export.mp4";
    auto r = render_export(src, c.events, out, cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().full();
    // A message ending in the full-width colon is a prefix, and some detail must follow it. The
    // others are allowed to stand alone.
    if (c.message.ends_with("：")) {
      EXPECT_GT(r.error().message().size(), c.message.size());
    }
    if (c.has_cause) {
      EXPECT_NE(r.error().cause(), nullptr);
    }
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(Render, CameraOverlayAppearsOnlyOnceTheCameraHasStarted) {
  const fs::path src = make_video("capture.mp4", "color=c=black:s=320x240:r=60", 30);
  const fs::path cam_path = make_video("capture.camera.mp4", "color=c=red:s=160x120:r=30", 60);
  const fs::path ev = write_events(doc_of(320, 240));
  const uint32_t W = 640, H = 360;
  // The same layout and camera geometry the render should use give the centre of the camera box,
  // so the test does not depend on where the box sits.
  const CanvasLayout canvas = canvas_layout(W, H, 0.03, 320, 240, CamLayout::overlay);
  const CamGeom geom = build_cam_geom(canvas, 160, 120, CamLayout::overlay, false);
  const int cx = geom.x + static_cast<int>(geom.w / 2), cy = geom.y + static_cast<int>(geom.h / 2);
  // The export lasts 30 frames, or 0.5 s. A camera offset of 2 s therefore means that it never
  // starts within the export, while at 0 it is there from the start.
  for (double offset : {0.0, 2.0}) {
    SCOPED_TRACE(offset);
    RenderConfig cfg = config(W, H);
    cfg.camera = RenderCamera{cam_path, timeline::CameraMeta{160, 120, 30.0, offset, {}}, CamLayout::overlay};
    const fs::path out = dir_ / "export.mp4";
    auto stats = render_export(src, ev, out, cfg);
    ASSERT_TRUE(stats) << stats.error().full();
    EXPECT_EQ(stats->frames, 30u);
    const std::string px = rgb_frame(out, 10);
    ASSERT_EQ(px.size(), size_t{W} * H * 3);
    const auto* p = reinterpret_cast<const uint8_t*>(px.data()) + (size_t(cy) * W + cx) * 3;
    if (offset == 0.0) {
      // Red is high and green low, which tells the red camera from a white or grey pixel.
      EXPECT_GT(p[0], 200);
      EXPECT_LT(p[1], 60);
    } else {
      EXPECT_LT(p[0], 60);  // still the black screen layer under the box
    }
  }
}

TEST_F(Render, MissingBurnInFileRendersWithoutIt) {
  const fs::path src = make_video("capture.mp4", "testsrc2=s=320x240:r=60", 10);
  const fs::path ev = write_events(doc_of(320, 240));
  RenderConfig cfg = config();
  // The path is set but no file is written there.
  cfg.burn_ass = dir_ / "export_slack.burn.ass";
  ::testing::internal::CaptureStderr();
  auto stats = render_export(src, ev, dir_ / "export_slack.mp4", cfg);
  // The capture ends before the first ASSERT, which could otherwise leave the test with stderr
  // still redirected.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stats) << stats.error().full();
  // The whole of stderr is compared, so one warning and nothing else may be printed.
  EXPECT_EQ(err, "警告：字幕文件不存在，跳过烧录：" + cfg.burn_ass->string() + "\n");
  EXPECT_EQ(count_frames(dir_ / "export_slack.mp4"), 10u);
}

TEST_F(Render, SoundAtSpeedTwoAndEveryStreamPassedThrough) {
  const fs::path src = make_video("capture.mp4", "testsrc2=s=320x240:r=60", 120, 2);
  const fs::path ev = write_events(doc_of(320, 240));
  {
    RenderConfig cfg = config();
    cfg.with_audio = true;
    // Two seconds at speed 2 last one second, so the picture has 60 frames and the sound must
    // shrink to match. Both audio streams must survive the change of speed.
    cfg.slices = {{0, 2, 2}};
    const fs::path out = dir_ / "sliced.mp4";
    auto stats = render_export(src, ev, out, cfg);
    ASSERT_TRUE(stats) << stats.error().full();
    EXPECT_EQ(count_frames(out), 60u);
    EXPECT_EQ(count_audio(out), 2u);
    EXPECT_NEAR(audio_duration(out), 1.0, 0.1);
    EXPECT_FALSE(fs::exists(render_file_path(out, cfg.encoder)));
  }
  {
    // Without slices the sound keeps its full 2 s and, again, both streams.
    RenderConfig cfg = config();
    cfg.with_audio = true;
    const fs::path out = dir_ / "plain.mp4";
    auto stats = render_export(src, ev, out, cfg);
    ASSERT_TRUE(stats) << stats.error().full();
    EXPECT_EQ(count_audio(out), 2u);
    EXPECT_NEAR(audio_duration(out), 2.0, 0.1);
  }
}

// A take whose video has no picture (sound only, empty, not media) has nothing to export: it ends
// with a message that says so, and no file is left.
TEST_F(Render, SourceWithoutPicturesFailsAndLeavesNothing) {
  const fs::path sound = dir_ / "sound.mp4";
  run_ok({kFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc", "-t", "1", "-c:a", "aac",
          sound.string()});
  const fs::path empty = dir_ / "empty.mp4";
  ASSERT_TRUE(write_file_atomic(empty, ""));
  const fs::path text = dir_ / "text.mp4";
  ASSERT_TRUE(write_file_atomic(text, "not a video at all"));
  const fs::path ev = write_events(doc_of(320, 240));
  for (const fs::path& src : {sound, empty, text}) {
    SCOPED_TRACE(src.filename().string());
    // Each source gets an empty folder of its own, so the is_empty check also catches leftover
    // temporary files whose names the test does not know.
    const fs::path out_dir = dir_ / ("out_" + src.stem().string());
    fs::create_directories(out_dir);
    RenderConfig cfg = config();
    cfg.with_audio = true;
    bool called = false;
    cfg.progress = [&](uint64_t, uint64_t) { called = true; };
    auto stats = render_export(src, ev, out_dir / "export.mp4", cfg);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().message(), "源视频没有可读的画面：" + src.string());
    // The failure must come before any frame is counted.
    EXPECT_FALSE(called);
    EXPECT_TRUE(fs::is_empty(out_dir));
  }
}

TEST_F(Render, ProResRenderCarriesPcmSound) {
  const fs::path src = make_video("capture.mp4", "testsrc2=s=320x240:r=60", 60, 1);
  const fs::path ev = write_events(doc_of(320, 240));
  for (bool sliced : {false, true}) {
    SCOPED_TRACE(sliced ? "sliced" : "passthrough");
    RenderConfig cfg = config();
    cfg.encoder = EncoderKind::ProResKs;
    cfg.with_audio = true;
    // The slice covers the whole second at normal speed, so the result should match the unsliced
    // one while the sound takes the slicing route.
    if (sliced) cfg.slices = {{0, 1, 1}};
    const fs::path out = dir_ / "export_portal.mov";
    auto stats = render_export(src, ev, out, cfg);
    ASSERT_TRUE(stats) << stats.error().full();
    // ffprobe prints one line per stream. The video line has just the codec name because sample
    // rate and channels belong to audio.
    EXPECT_EQ(run_ok({testing::kFfprobe, "-v", "error", "-show_entries",
                      "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", out.string()}),
              "prores\npcm_s16le,48000,2\n");
    EXPECT_FALSE(fs::exists(dir_ / "export_portal.render.mov"));
  }
}

TEST_F(Render, FailedSoundPassLeavesTheSilentRender) {
  const fs::path src = make_video("capture.mp4", "testsrc2=s=320x240:r=60", 30, 1);
  const fs::path ev = write_events(doc_of(320, 240));
  RenderConfig cfg = config();
  cfg.with_audio = true;
  const fs::path out = dir_ / "export_email.mp4";
  // A folder where the levelled track would be made: the sound pass cannot finish.
  fs::create_directories(sound_track_path(out, 0));
  ::testing::internal::CaptureStderr();
  auto stats = render_export(src, ev, out, cfg);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Lost sound does not fail the render: the call succeeds, and the warning is the only sign of
  // it.
  ASSERT_TRUE(stats) << stats.error().full();
  // The start and the end of the warning are fixed, while the cause in the middle may vary.
  EXPECT_TRUE(err.starts_with("警告：音轨处理失败（音轨透传失败：")) << err;
  EXPECT_TRUE(err.ends_with("），成片没有声音\n")) << err;
  EXPECT_EQ(count_frames(out), 30u);
  EXPECT_EQ(count_audio(out), 0u);
  EXPECT_FALSE(fs::exists(render_file_path(out, cfg.encoder)));
}

TEST_F(Render, FullCameraLayoutShowsTheBackgroundUntilTheFirstCameraFrame) {
  // White, so a screen layer drawn by mistake would stand out against the dark background.
  const fs::path src = make_video("capture.mp4", "color=c=white:s=320x240:r=60", 30);
  const fs::path cam_path = make_video("capture.camera.mp4", "color=c=blue:s=160x120:r=30", 60);
  const fs::path ev = write_events(doc_of(320, 240));
  const uint32_t W = 320, H = 180;
  // As the source lasts 0.5 s, an offset of 2 s keeps the camera away for the whole export.
  for (double offset : {0.0, 2.0}) {
    SCOPED_TRACE(offset);
    RenderConfig cfg = config(W, H);
    cfg.camera = RenderCamera{cam_path, timeline::CameraMeta{160, 120, 30.0, offset, {}}, CamLayout::full};
    const fs::path out = dir_ / "export.mp4";
    auto stats = render_export(src, ev, out, cfg);
    ASSERT_TRUE(stats) << stats.error().full();
    const std::string px = rgb_frame(out, 5);
    ASSERT_EQ(px.size(), size_t{W} * H * 3);
    const auto* p = reinterpret_cast<const uint8_t*>(px.data()) + (size_t(H / 2) * W + W / 2) * 3;
    if (offset == 0.0) {
      EXPECT_GT(p[2], 200);  // the camera over the whole canvas
      EXPECT_LT(p[0], 60);
    } else {
      // No white screen layer in the full layout: the dark gradient alone.
      EXPECT_LT(p[0], 60);
      // The gradient's blue lies between 32 and 64 at any height, so 80 leaves room for encoding
      // loss and is still far below the camera's blue.
      EXPECT_LT(p[2], 80);
    }
  }
}

TEST_F(Render, ARenderThatCannotReachItsOutputFails) {
  const fs::path src = make_video("capture.mp4", "testsrc2=s=320x240:r=60", 10);
  const fs::path ev = write_events(doc_of(320, 240));
  // A folder where the output should go: the finished frames cannot be moved there.
  const fs::path out = dir_ / "export_slack.mp4";
  // The folder holds another one, so it can be neither replaced by a file nor removed as an empty
  // folder.
  fs::create_directories(out / "inside");
  RenderConfig cfg = config();
  auto stats = render_export(src, ev, out, cfg);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message(), "移动成片失败：" + out.string());
  EXPECT_NE(stats.error().cause(), nullptr);
  // The frames are not lost: the render file stays beside it.
  EXPECT_EQ(count_frames(render_file_path(out, cfg.encoder)), 10u);
}

// Every source frame has its own grey level, so each output frame tells which source frame it shows.
TEST_F(Render, EachOutputFrameShowsTheSourceFrameItsSliceReaches) {
  // Luma rises by 3 a frame from 16 to 193, which stays inside the video range, so no two frames
  // share a level.
  const fs::path src = make_video("capture.mp4", "nullsrc=s=64x48:r=60,geq=lum='16+N*3':cb=128:cr=128", 60);
  const fs::path ev = write_events(doc_of(64, 48));
  // Takes the grey level of one pixel from each frame. The width and height must be those of the
  // media, or the offsets would drift from frame to frame; a partial frame at the end is ignored.
  auto grey_frames = [&](const fs::path& media, uint32_t w, uint32_t h, size_t x, size_t y) {
    const std::string raw =
        run_ok({kFfmpeg, "-v", "error", "-i", media.string(), "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    std::vector<int> v;
    for (size_t off = 0; off + size_t{w} * h <= raw.size(); off += size_t{w} * h)
      v.push_back(static_cast<uint8_t>(raw[off + y * w + x]));
    return v;
  };
  // The reference levels are read from the decoded source and not computed from the formula, so
  // the encoding and range conversion of the source are already in them.
  const std::vector<int> source = grey_frames(src, 64, 48, 32, 24);
  ASSERT_EQ(source.size(), 60u);
  // Maps a level back to the source frame with the closest one. Neighbours are at least about 3
  // levels apart, so an error of one level still finds the right frame. On a tie the earlier frame
  // wins.
  auto nearest = [&](int g) {
    int best = 0;
    for (int n = 1; n < 60; ++n)
      if (std::abs(source[n] - g) < std::abs(source[best] - g)) best = n;
    return best;
  };
  struct Case {
    const char* name;
    std::vector<timeline::EditSlice> slices;
    std::vector<int> shown;  // source frame of each output frame
  };
  // A partial frame at the end of the total counts as a whole one: 0.09 s at speed 2 is 2.7 frames
  // and gives 3. In the gap case two slices of 2.4 frames make 4.8, so 5 and not 6. In the overlap
  // case output frame 6 falls 0.01 s into the second slice, at source frame 3, but frame 5 is held
  // until output frame 9 reaches frame 6.
  const Case cases[] = {
      {"speed 2 skips every other frame", {{0, 0.09, 2}}, {0, 2, 4}},
      {"speed 0.5 repeats each frame", {{0, 0.045, 0.5}}, {0, 0, 1, 1, 2, 2}},
      {"a gap is decoded and skipped", {{0, 0.04, 1}, {0.5, 0.54, 1}}, {0, 1, 2, 30, 31}},
      // The second slice starts behind the clock: frame 5 stays until its time catches up.
      {"overlapping slices hold the current frame",
       {{0, 0.09, 1}, {0.05, 0.14, 1}},
       {0, 1, 2, 3, 4, 5, 5, 5, 5, 6, 7}},
  };
  const uint32_t W = 320, H = 180;
  const CanvasLayout canvas = canvas_layout(W, H, 0.03, 64, 48, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderConfig cfg = config(W, H);
    cfg.slices = c.slices;
    const fs::path out = dir_ / "export.mp4";
    auto stats = render_export(src, ev, out, cfg);
    ASSERT_TRUE(stats) << stats.error().full();
    // Samples the centre of the screen layer, which lies well away from the background around it.
    const std::vector<int> grey =
        grey_frames(out, W, H, canvas.x0 + canvas.rw / 2, canvas.y0 + canvas.rh / 2);
    std::vector<int> shown;
    for (int g : grey) shown.push_back(nearest(g));
    EXPECT_EQ(shown, c.shown);
  }
}

TEST_F(Render, RipplesForEveryButtonAndTwoAtOnce) {
  const fs::path src = make_video("capture.mp4", "color=c=black:s=320x240:r=60", 40);
  timeline::EventsDoc doc = doc_of(320, 240);
  // Three events but two presses: the release at 0.25 s must not start a ring. The presses differ
  // in button and place, so each ring can be looked for on its own.
  doc.clicks = {
      {0.2, 80, 60, "right", true}, {0.25, 80, 60, "right", false}, {0.5, 240, 180, "middle", true}};
  const fs::path ev = write_events(doc);
  const uint32_t W = 640, H = 360;
  const CanvasLayout canvas = canvas_layout(W, H, 0.03, 320, 240, std::nullopt);
  // Canvas pixels per source pixel. With no_zoom set this one scale holds for the whole render.
  const double s = static_cast<double>(canvas.rw) / 320;
  struct Ring {
    double x, y, age;
  };
  // At source 0.55 s: the right press 0.35 s old, the middle one 0.05 s.
  const Ring rings[] = {{80, 60, 0.35}, {240, 180, 0.05}};
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "drawn" : "cursor off");
    RenderConfig cfg = config(W, H);
    cfg.no_zoom = true;
    cfg.draw_cursor = on;
    cfg.slices = {{0, 0.6, 1}};
    const fs::path out = dir_ / "export.mp4";
    auto stats = render_export(src, ev, out, cfg);
    ASSERT_TRUE(stats) << stats.error().full();
    EXPECT_EQ(stats->click_groups, 2u);  // the presses lie too far apart to share a zoom
    EXPECT_GT(stats->keyframes, 1u);
    // Frame 33 at 60 fps is source time 0.55 s, when both rings are still spreading.
    const std::string px = rgb_frame(out, 33);
    ASSERT_EQ(px.size(), size_t{W} * H * 3);
    for (const Ring& ring : rings) {
      const double cx = canvas.x0 + canvas.rw / 2.0 + (ring.x - 160) * s;
      const double cy = canvas.y0 + canvas.rh / 2.0 + (ring.y - 120) * s;
      // The radius grows with age over 0.5 s. On the 640-wide canvas the older ring has 0.0228 x
      // 640, about 14.6 pixels, and the younger one 0.0084 x 640, about 5.4.
      const double r = (0.006 + 0.024 * ring.age / 0.5) * W;
      int brightest = 0;
      // Searches a square reaching 3 pixels past the ring, so slight differences in rounding do
      // not hide it. One channel is enough on a black picture.
      for (int y = static_cast<int>(cy - r - 3); y <= cy + r + 3; ++y)
        for (int x = static_cast<int>(cx - r - 3); x <= cx + r + 3; ++x)
          brightest =
              std::max(brightest, static_cast<int>(static_cast<uint8_t>(px[(size_t(y) * W + x) * 3 + 1])));
      if (on) {
        EXPECT_GT(brightest, 40) << ring.x;
      } else {
        // With the cursor off the same squares must stay near black, which shows that the rings go
        // with the cursor and that the brightness above came from them.
        EXPECT_LT(brightest, 15) << ring.x;
      }
    }
  }
}

}  // namespace
}  // namespace morvix::render
