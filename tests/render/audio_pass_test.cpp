/*
 * Checks how exported sound and GIFs are made with ffmpeg, at two levels. The first tests compare
 * filter graphs, argument lists, sound plans and parsed loudness with fixed values and start no
 * program, so a change to a flag or to number formatting shows up there as a text difference. The
 * Passes tests then run ffmpeg on short generated clips and probe the resulting files for codec,
 * length, frame count and colours. They also check that failures and cancellation give the
 * expected message, and that intermediate track and palette files are gone after a successful
 * pass.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvix/common/files.h"
#include "morvix/render/export.h"
#include "take_dir.h"

namespace morvix::render {
namespace {

namespace fs = std::filesystem;
using testing::kFfmpeg;
using Args = std::vector<std::string>;

TEST(AudioArgv, TempoChains) {
  // The whole range ends at a factor of two in either direction, reached in at most two steps: 3.0
  // is 2.0 times 1.5, and 0.3 is 0.5 times 0.6. Speeds outside 0.25 to 4 are held at those ends,
  // so 5.0 gives the same chain as 4.0. A speed within rounding of 1 gives no filter.
  const std::pair<double, const char*> cases[] = {
      {1.0, ""},
      {1.0000005, ""},
      {1.5, ",atempo=1.5000"},
      {3.0, ",atempo=2.0,atempo=1.5000"},
      {4.0, ",atempo=2.0,atempo=2.0000"},
      {5.0, ",atempo=2.0,atempo=2.0000"},
      {0.3, ",atempo=0.5,atempo=0.6000"},
      {0.25, ",atempo=0.5,atempo=0.5000"},
      {0.1, ",atempo=0.5,atempo=0.5000"},
      {2.0, ",atempo=2.0000"},
  };
  for (const auto& [speed, chain] : cases) EXPECT_EQ(atempo_chain(speed), chain) << speed;
}

TEST(AudioArgv, GraphsAndArgumentLists) {
  const std::vector<timeline::EditSlice> two = {{0, 4, 1}, {6, 10, 2}};
  // The source track is split first because a filter graph label can be consumed once. Each cut
  // restarts its timestamps with asetpts, since atrim keeps the source's times and concat needs
  // pieces that begin at zero. The padded length is the edited one: 4 s at speed 1 plus 4 s at
  // speed 2 makes 6 s.
  EXPECT_EQ(sound_graph(two, 1, 6, "C"),
            "[0:a:1]asplit=2[i0][i1];[i0]atrim=start=0.000000:end=4.000000,asetpts=N/SR/TB[s0];"
            "[i1]atrim=start=6.000000:end=10.000000,asetpts=N/SR/TB,atempo=2.0000[s1];"
            "[s0][s1]concat=n=2:v=0:a=1,C,apad=whole_dur=6.000000[a]");
  // With no slices there is nothing to split or join, so the level chain is applied to the source
  // track directly and the padding follows it.
  EXPECT_EQ(sound_graph({}, 0, 2.5, "C"), "[0:a:0]C,apad=whole_dur=2.500000[a]");
  // Speeds of 0 and below play at the slowest speed, as the picture does.
  EXPECT_EQ(usable_audio_slices(std::vector<timeline::EditSlice>{
                {0, 0.0005, 1}, {1, 2, 0}, {3, 2, 1}, {2, 3, 1.5}, {4, 5, std::nan("")}}),
            (std::vector<timeline::EditSlice>{{1, 2, 0}, {2, 3, 1.5}}));
  // The limiter works on four times the samples, where the peaks between samples show.
  EXPECT_EQ(level_chain(7.5, -2, 2),
            "aresample=48000,aformat=channel_layouts=stereo,volume=7.50dB,aresample=192000,"
            "alimiter=limit=0.794328:level=0:latency=1,aresample=48000");
  // The ceiling in dB becomes a linear limit: -2 gives 10^(-2/20) = 0.794328. A ceiling of -40
  // would give 0.01, but the expected 0.063096 is 10^(-24/20), so the ceiling is held at -24. That
  // stays just above 0.0625, the smallest limit alimiter accepts.
  EXPECT_EQ(level_chain(-3, -40, 1),
            "aresample=48000,aformat=channel_layouts=mono,volume=-3.00dB,aresample=192000,"
            "alimiter=limit=0.063096:level=0:latency=1,aresample=48000");

  // The mix is the one default track; the others are kept, marked not to play on their own.
  const std::vector<fs::path> tracks = {"/d/o.sound0.mov", "/d/o.sound1.mov"};
  // The render is input 0, so sound track k is input k + 1 in the maps, while the dispositions
  // count output audio streams from 0. Everything is copied, not encoded again, which is why codec
  // and bit rate have to be settled when the track files are made.
  EXPECT_EQ(sound_mux_argv("/d/r.mp4", tracks, "/d/o.mp4", 4), (Args{"-nostdin",
                                                                     "-y",
                                                                     "-v",
                                                                     "error",
                                                                     "-f",
                                                                     "mov",
                                                                     "-i",
                                                                     "/d/r.mp4",
                                                                     "-f",
                                                                     "mov",
                                                                     "-i",
                                                                     "/d/o.sound0.mov",
                                                                     "-f",
                                                                     "mov",
                                                                     "-i",
                                                                     "/d/o.sound1.mov",
                                                                     "-map",
                                                                     "0:v:0",
                                                                     "-map",
                                                                     "1:a:0",
                                                                     "-map",
                                                                     "2:a:0",
                                                                     "-c",
                                                                     "copy",
                                                                     "-disposition:a:0",
                                                                     "default",
                                                                     "-disposition:a:1",
                                                                     "0",
                                                                     "-t",
                                                                     "4.000000",
                                                                     "-movflags",
                                                                     "+faststart",
                                                                     "/d/o.mp4"}));
  // Relative paths gain a leading "./", so a file name that begins with a dash cannot be read as
  // an option, nor one with a colon as a protocol.
  EXPECT_EQ(track_argv("c.mp4", "G", "aac", SoundPlan{1, 48'000}, 4, "o.sound0.mov"),
            (Args{"-nostdin", "-y",      "-v",
                  "error",    "-f",      "mov",
                  "-i",       "./c.mp4", "-filter_complex",
                  "G",        "-map",    "[a]",
                  "-c:a",     "aac",     "-b:a",
                  "48000",    "-t",      "4.000000",
                  "-f",       "mov",     "./o.sound0.mov"}));
  // PCM has a fixed rate, so no -b:a is passed and the plan's bit rate plays no part. Absolute
  // paths go through unchanged.
  EXPECT_EQ(track_argv("/c.mp4", "G", "pcm_s16le", SoundPlan{}, 1, "/o.sound1.mov"),
            (Args{"-nostdin", "-y", "-v", "error", "-f", "mov", "-i", "/c.mp4", "-filter_complex", "G",
                  "-map", "[a]", "-c:a", "pcm_s16le", "-t", "1.000000", "-f", "mov", "/o.sound1.mov"}));
  // The track file sits beside the output and replaces its extension, leaving spaces and brackets
  // in the name alone. The index keeps several tracks of one export apart.
  EXPECT_EQ(sound_track_path("/d/export_slack (2).mp4", 1), fs::path("/d/export_slack (2).sound1.mov"));
}

TEST(SoundRules, PlansForSizeTargets) {
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  struct C {
    std::optional<uint64_t> target;
    double seconds;
    uint64_t streams;
    SoundPlan plan;
  };
  // Sound may take about a third of the target. At 80 s, two tracks at 192 kbit/s need 3.84 MB,
  // too much for 9.5 MB, while 128 kbit/s needs 2.56 MB and fits. Keeping every track comes before
  // a higher rate, but not below 96 kbit/s in these cases: at 210 s two tracks at 96 need 5.04 MB,
  // so one track at 96 (2.52 MB) is chosen.
  const C cases[] = {
      {std::nullopt, 3600, 2, {kAll, 192'000}},  // no target: as recorded
      {9'500'000, 60, 2, {kAll, 192'000}},       // 2.9 MB of 9.0 MB: a third at most
      {9'500'000, 80, 2, {kAll, 128'000}},
      {9'500'000, 120, 2, {kAll, 96'000}},
      {9'500'000, 210, 2, {1, 96'000}},  // where the copied tracks alone outgrew the target
      {9'500'000, 250, 2, {1, 96'000}},
      {9'500'000, 400, 1, {1, 48'000}},
      {9'500'000, 600, 2, {1, 32'000}},
      {9'500'000, 7200, 2, {1, 32'000}},  // the lowest step, whatever is left for the picture
      {24'000'000, 530, 2, {1, 96'000}},
      {24'000'000, 200, 2, {kAll, 128'000}},
  };
  for (const C& c : cases) {
    EXPECT_EQ(sound_plan(c.target, c.seconds, c.streams), c.plan) << c.seconds;
  }
  // Low rates are spent on one channel: 48 kbit/s is mono, and stereo is back at 64 kbit/s.
  EXPECT_EQ((SoundPlan{1, 48'000}).channels(), 1u);
  EXPECT_EQ((SoundPlan{1, 64'000}).channels(), 2u);
  // The plan's first number is a cap on tracks, so "all" with two source tracks counts two:
  // 192,000 × 2 × 10 / 8 = 480,000 bytes. In the next case the cap of 1 wins over the two source
  // tracks.
  EXPECT_DOUBLE_EQ(planned_sound_bytes(SoundPlan{kAll, 192'000}, 2, 10), 480'000.0);
  EXPECT_DOUBLE_EQ(planned_sound_bytes(SoundPlan{1, 64'000}, 2, 10), 80'000.0);
}

TEST(SoundRules, LoudnessSummaries) {
  // The progress line carries an "I:" value of its own, -25.2, ahead of the summary. The parser
  // must take the one after "Summary:", or it would report the loudness part way through.
  const std::string log =
      "[Parsed_ebur128_0 @ 0x5] t: 19.7 TARGET:-23 LUFS M: -25.2 S: -25.2 I: -25.2 LUFS\n"
      "[Parsed_ebur128_0 @ 0x5] Summary:\n\n  Integrated loudness:\n    I:         -14.3 LUFS\n"
      "    Threshold: -24.3 LUFS\n\n  Loudness range:\n    LRA:         0.1 LU\n\n  True peak:\n"
      "    Peak:       -1.3 dBFS\n";
  auto level = parse_loudness_summary(log);
  ASSERT_TRUE(level);
  EXPECT_DOUBLE_EQ(level->integrated, -14.3);
  EXPECT_DOUBLE_EQ(level->true_peak, -1.3);
  auto silent = parse_loudness_summary(
      "Summary:\n  Integrated loudness:\n    I:         -70.0 LUFS\n  True peak:\n    Peak:       -inf "
      "dBFS\n");
  // Digital silence has a peak of "-inf", which must parse as a number and not count as a failed
  // measurement.
  ASSERT_TRUE(silent);
  EXPECT_DOUBLE_EQ(silent->integrated, -70.0);
  EXPECT_EQ(silent->true_peak, -std::numeric_limits<double>::infinity());
  // A log that stops before its summary gives no result, even though it holds a readable "I:"
  // value.
  EXPECT_FALSE(parse_loudness_summary("t: 1 I: -20 LUFS"));
  EXPECT_FALSE(parse_loudness_summary("Summary:\n  Integrated loudness:\n    I: x LUFS\n"));
}

TEST(GifArgv, SizesAndLists) {
  struct Case {
    uint32_t W, H, gw, gh;
  };
  // The longer side is capped at 960, smaller pictures are not enlarged, and both sides come out
  // even. So 801x601 only loses its odd pixels, and 961x3 scales to a height just under 3, which
  // becomes 2. Height does not fall below 2, even for an empty picture.
  const Case cases[] = {
      {1280, 720, 960, 540}, {1920, 1080, 960, 540}, {2560, 1440, 960, 540}, {1080, 1920, 540, 960},
      {800, 600, 800, 600},  {961, 3, 960, 2},       {801, 601, 800, 600},   {0, 0, 0, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(gif_size(c.W, c.H), (std::pair<uint32_t, uint32_t>{c.gw, c.gh})) << c.W << "x" << c.H;
  }
  const std::string a = gif_scale_filter(960, 540);
  EXPECT_EQ(a, "fps=15,scale=960:540:flags=lanczos");
  // With stats_mode=diff, palettegen counts a picture's colours against the picture that follows
  // it, so the last one would go uncounted. The tpad step adds one flat picture at the end to give
  // it a successor.
  EXPECT_EQ(
      palette_argv("/d/t.mp4", a, "/d/o.palette.png"),
      (Args{"-y", "-v", "error", "-i", "/d/t.mp4", "-vf",
            "fps=15,scale=960:540:flags=lanczos,tpad=stop=1:stop_mode=add:color=0x01FE03,palettegen=max_"
            "colors=200:stats_mode=diff",
            "/d/o.palette.png"}));
  // The same scale filter text goes into both passes, so the palette is computed from pictures of
  // the size and rate it is later applied to. The palette is input 1, hence [1:v].
  EXPECT_EQ(gif_argv("/d/t.mp4", "/d/o.palette.png", a, "/d/o.gif"),
            (Args{"-y", "-v", "error", "-i", "/d/t.mp4", "-i", "/d/o.palette.png", "-lavfi",
                  "fps=15,scale=960:540:flags=lanczos [x]; [x][1:v] "
                  "paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle",
                  "/d/o.gif"}));
}

// Adds nothing to its base; the tests below work in the inherited dir_.
class Passes : public testing::TakeDir {};

TEST_F(Passes, SoundWithoutSourceSoundIsAPlainRemux) {
  const fs::path silent = make_video("capture.mp4", "testsrc2=s=64x48:r=60", 60);
  const fs::path render = make_video("r.mp4", "testsrc2=s=64x48:r=60", 30);
  const fs::path out = dir_ / "o.mp4";
  // A slice list must not matter when the source has no sound: no bytes are reported and the
  // picture stays whole. The slice of 1 s at speed 2 lasts 0.5 s, which matches the render's 30
  // frames at 60 per second.
  for (const auto& slices :
       {std::vector<timeline::EditSlice>{{0, 1, 2}}, std::vector<timeline::EditSlice>{}}) {
    auto bytes = mux_sound(kFfmpeg, render, silent, out, slices, "aac", SoundPlan{}, 0.5);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, 0u);
    EXPECT_EQ(count_audio(out), 0u);
    EXPECT_EQ(count_frames(out), 30u);
  }
}

TEST_F(Passes, UnusableSlicesKeepTheWholeSoundAndTheTrackFilesGo) {
  const fs::path src = make_video("capture.mp4", "testsrc2=s=64x48:r=60", 120, 1);
  const fs::path render = make_video("r.mp4", "testsrc2=s=64x48:r=60", 120);
  const fs::path out = dir_ / "o.mov";
  // One slice is too short and the other runs backwards, so none is usable. The pass then falls
  // back to the whole two seconds of sound, not to an export without any.
  auto bytes =
      mux_sound(kFfmpeg, render, src, out, std::vector<timeline::EditSlice>{{1, 1.0005, 1}, {1, 0, 1}},
                "pcm_s16le", SoundPlan{}, 2);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // Two seconds of 16-bit stereo at 48 kHz, and the container's few bytes.
  EXPECT_GE(*bytes, 384'000u);
  EXPECT_LT(*bytes, 400'000u);
  EXPECT_EQ(run_ok({testing::kFfprobe, "-v", "error", "-select_streams", "a:0", "-show_entries",
                    "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", out.string()}),
            "pcm_s16le,48000,2\n");
  EXPECT_NEAR(audio_duration(out), 2.0, 0.05);
  EXPECT_FALSE(fs::exists(sound_track_path(out, 0)));
}

TEST_F(Passes, FailuresCarryTheirOwnWords) {
  const fs::path src = make_video("capture.mp4", "testsrc2=s=64x48:r=60", 60, 1);
  const fs::path not_media = dir_ / "not.mp4";
  ASSERT_TRUE(write_file_atomic(not_media, "not a video"));
  auto a = mux_sound(kFfmpeg, not_media, src, dir_ / "o.mp4", {}, "aac", SoundPlan{}, 1);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("音轨透传失败：")) << a.error().message();
  // The message must be longer than its prefix, so that the reason for the failure reaches the
  // user too.
  EXPECT_GT(a.error().message().size(), std::string("音轨透传失败：").size());
  // A track that cannot be made (a folder in its place) fails the sliced pass in its own words.
  fs::create_directories(sound_track_path(dir_ / "p.mp4", 0));
  // Both inputs are good here, so the folder standing at the track's path is what makes the pass
  // fail. It fails before the final file is written, so no p.mp4 may exist afterwards.
  auto c = mux_sound(kFfmpeg, src, src, dir_ / "p.mp4", std::vector<timeline::EditSlice>{{0, 0.5, 1}}, "aac",
                     SoundPlan{}, 0.5);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("切片音轨合成失败：")) << c.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "p.mp4"));
  auto b = mux_sound("/nonexistent/ffmpeg", not_media, not_media, dir_ / "o.mp4", {}, "aac", SoundPlan{}, 1);
  ASSERT_FALSE(b);
  // No ffmpeg finds no sound either: what fails is the plain remux.
  EXPECT_EQ(b.error().message(), "重封装失败：无法启动 /nonexistent/ffmpeg");
  EXPECT_NE(b.error().cause(), nullptr);
}

TEST_F(Passes, GifFromARenderedVideo) {
  const fs::path video = make_video("export_slack.tmp.mp4", "testsrc2=s=320x180:r=60", 60);
  const fs::path out = dir_ / "export_slack.gif";
  ASSERT_TRUE(encode_gif(kFfmpeg, video, out, 320, 180, std::make_shared<std::atomic<bool>>(false)));
  EXPECT_EQ(run_ok({testing::kFfprobe, "-v", "error", "-show_entries", "stream=codec_name,width,height",
                    "-of", "csv=p=0", out.string()}),
            "gif,320,180\n");
  EXPECT_EQ(count_frames(out), 15u);  // one second at 15 frames per second
  EXPECT_FALSE(fs::exists(dir_ / "export_slack.palette.png"));
}

// Pictures of one grey each, the last a grey of its own: both ways of making a GIF's palette (the
// pass over a rendered video, and the render's own first pass) keep every one of them.
TEST_F(Passes, PaletteHoldsEveryPicturesColoursTheLastOnesToo) {
  // Neutral chroma with lum 40, 100 and 160 gives three distinct greys. The clip runs at 15
  // pictures per second, the GIF's own rate, so the fps filter drops none of them.
  const fs::path video =
      make_video("greys.mp4", "nullsrc=s=64x48:r=15,format=yuv420p,geq=lum='40+N*60':cb=128:cr=128", 3);
  const fs::path raw = dir_ / "greys.yuv";
  ASSERT_TRUE(write_file_atomic(raw, run_ok({kFfmpeg, "-v", "error", "-i", video.string(), "-f", "rawvideo",
                                             "-pix_fmt", "yuv420p", "-"})));
  const std::string scale = gif_scale_filter(64, 48);
  const fs::path by_pass = dir_ / "pass.palette.png";
  const fs::path by_render = dir_ / "render.palette.png";
  run_ok([&] {
    std::vector<std::string> argv{kFfmpeg};
    for (auto& a : palette_argv(video, scale, by_pass)) argv.push_back(a);
    return argv;
  }());
  run_ok([&] {
    std::vector<std::string> argv{kFfmpeg};
    // The render's first pass reads raw pictures from standard input, written as "-". Putting the
    // raw file in that place runs the same arguments without a renderer feeding the pipe.
    for (auto& a : gif_render_argv(64, 48, 15, std::nullopt, scale, by_render, dir_ / "pictures.mp4"))
      argv.push_back(a == "-" ? raw.string() : a);
    return argv;
  }());
  for (const fs::path& palette : {by_pass, by_render}) {
    SCOPED_TRACE(palette.filename().string());
    const std::string rgb =
        run_ok({kFfmpeg, "-v", "error", "-i", palette.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    // The greys as ffmpeg's own conversion gives them: the first pixel of each picture.
    const std::string frames =
        run_ok({kFfmpeg, "-v", "error", "-i", video.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_EQ(frames.size(), size_t{3} * 64 * 48 * 3);
    std::string greys;
    // Each rgb24 picture takes 64 × 48 × 3 = 9,216 bytes, so the third begins at byte 18,432. One
    // pixel is enough because a picture is a single flat colour.
    for (size_t k = 0; k < 3; ++k) greys += frames.substr(k * 64 * 48 * 3, 3);
    for (size_t k = 0; k < 3; ++k) {
      bool found = false;
      // Within a level of it: the palette's conversion and this one may round apart.
      for (size_t i = 0; i + 3 <= rgb.size() && !found; i += 3) {
        found = true;
        // A palette entry matches when all three channels are within one level. The bytes go
        // through uint8_t first because char may be signed: 127 and 128 would otherwise lie 255
        // apart instead of 1.
        for (size_t c = 0; c < 3; ++c)
          found = found && std::abs(int(uint8_t(rgb[i + c])) - int(uint8_t(greys[3 * k + c]))) <= 1;
      }
      EXPECT_TRUE(found) << "picture " << k << " grey " << int(uint8_t(greys[3 * k]));
    }
  }
}

TEST_F(Passes, GifCancelledOrFailed) {
  const fs::path video = make_video("t.mp4", "testsrc2=s=320x180:r=60", 10);
  const fs::path out = dir_ / "o.gif";
  // The flag is already set before the call, so cancellation has to be noticed before the first
  // ffmpeg start.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto r = encode_gif("/nonexistent/ffmpeg", video, out, 320, 180, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "已取消");  // nothing was run: the bad program was never tried

  const fs::path not_media = dir_ / "not.mp4";
  ASSERT_TRUE(write_file_atomic(not_media, "not a video"));
  // A null flag means the encode cannot be cancelled. The palette pass runs first, so a bad input
  // is reported as a palette failure and no GIF is left.
  r = encode_gif(kFfmpeg, not_media, out, 320, 180, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("GIF 调色板生成失败：")) << r.error().message();
  EXPECT_FALSE(fs::exists(out));
  r = encode_gif("/nonexistent/ffmpeg", video, out, 320, 180, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GIF 调色板生成失败：无法启动 ffmpeg");
}

}  // namespace
}  // namespace morvix::render
