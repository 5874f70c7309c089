#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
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
  EXPECT_EQ(sliced_audio_graph(two, 1, 6),
            "[1:a:0]asplit=2[ia0_0][ia0_1];[ia0_0]atrim=start=0.000000:end=4.000000,asetpts=N/SR/TB[sg0_0];"
            "[ia0_1]atrim=start=6.000000:end=10.000000,asetpts=N/SR/TB,atempo=2.0000[sg0_1];"
            "[sg0_0][sg0_1]concat=n=2:v=0:a=1,apad=whole_dur=6.000000[a0]");
  const std::vector<timeline::EditSlice> three = {{0, 1, 1}, {2, 3, 1}, {4, 5, 1}};
  EXPECT_EQ(sliced_audio_graph(three, 2, 3.5),
            "[1:a:0]asplit=3[ia0_0][ia0_1][ia0_2];[1:a:1]asplit=3[ia1_0][ia1_1][ia1_2];"
            "[ia0_0]atrim=start=0.000000:end=1.000000,asetpts=N/SR/TB[sg0_0];"
            "[ia1_0]atrim=start=0.000000:end=1.000000,asetpts=N/SR/TB[sg1_0];"
            "[ia0_1]atrim=start=2.000000:end=3.000000,asetpts=N/SR/TB[sg0_1];"
            "[ia1_1]atrim=start=2.000000:end=3.000000,asetpts=N/SR/TB[sg1_1];"
            "[ia0_2]atrim=start=4.000000:end=5.000000,asetpts=N/SR/TB[sg0_2];"
            "[ia1_2]atrim=start=4.000000:end=5.000000,asetpts=N/SR/TB[sg1_2];"
            "[sg0_0][sg0_1][sg0_2]concat=n=3:v=0:a=1,apad=whole_dur=3.500000[a0];"
            "[sg1_0][sg1_1][sg1_2]concat=n=3:v=0:a=1,apad=whole_dur=3.500000[a1]");
  // Speeds of 0 and below play at the slowest speed, as the picture does.
  EXPECT_EQ(usable_audio_slices(std::vector<timeline::EditSlice>{
                {0, 0.0005, 1}, {1, 2, 0}, {3, 2, 1}, {2, 3, 1.5}, {4, 5, std::nan("")}}),
            (std::vector<timeline::EditSlice>{{1, 2, 0}, {2, 3, 1.5}}));

  // Every stream lasts the picture: "-t" cuts longer sound, apad fills shorter encoded sound.
  EXPECT_EQ(
      passthrough_audio_argv("/d/r.mp4", "/t/capture.mp4", "/d/o.mp4", "copy", 2.5),
      (Args{"-y",   "-v",   "error",          "-f",   "mov",      "-i",        "/d/r.mp4",   "-f",
            "mov",  "-i",   "/t/capture.mp4", "-map", "0:v:0",    "-map",      "1:a?",       "-c:v",
            "copy", "-c:a", "copy",           "-t",   "2.500000", "-movflags", "+faststart", "/d/o.mp4"}));
  EXPECT_EQ(passthrough_audio_argv("/d/r.mov", "/t/c.mp4", "/d/o.mov", "pcm_s16le", 1),
            (Args{"-y",       "-v",       "error",     "-f",         "mov",
                  "-i",       "/d/r.mov", "-f",        "mov",        "-i",
                  "/t/c.mp4", "-map",     "0:v:0",     "-map",       "1:a?",
                  "-c:v",     "copy",     "-c:a",      "pcm_s16le",  "-ar",
                  "48000",    "-ac",      "2",         "-af",        "apad=whole_dur=1.000000",
                  "-t",       "1.000000", "-movflags", "+faststart", "/d/o.mov"}));
  EXPECT_EQ(sliced_audio_argv("/d/r.mp4", "/t/c.mp4", "/d/o.mp4", "G", 2, "aac", 4),
            (Args{"-y",       "-v",   "error",    "-f",        "mov",        "-i",
                  "/d/r.mp4", "-f",   "mov",      "-i",        "/t/c.mp4",   "-filter_complex",
                  "G",        "-map", "0:v:0",    "-map",      "[a0]",       "-map",
                  "[a1]",     "-c:v", "copy",     "-c:a",      "aac",        "-b:a",
                  "192k",     "-t",   "4.000000", "-movflags", "+faststart", "/d/o.mp4"}));
  EXPECT_EQ(sliced_audio_argv("r.mov", "c.mp4", "o.mov", "G", 1, "pcm_s16le", 4),
            (Args{"-y",      "-v",   "error",     "-f",        "mov",        "-i",
                  "./r.mov", "-f",   "mov",       "-i",        "./c.mp4",    "-filter_complex",
                  "G",       "-map", "0:v:0",     "-map",      "[a0]",       "-c:v",
                  "copy",    "-c:a", "pcm_s16le", "-ar",       "48000",      "-ac",
                  "2",       "-t",   "4.000000",  "-movflags", "+faststart", "./o.mov"}));
}

TEST(GifArgv, SizesAndLists) {
  struct Case {
    uint32_t W, H, gw, gh;
  };
  const Case cases[] = {
      {1280, 720, 960, 540}, {1920, 1080, 960, 540}, {2560, 1440, 960, 540}, {1080, 1920, 540, 960},
      {800, 600, 800, 600},  {961, 3, 960, 2},       {801, 601, 800, 600},   {0, 0, 0, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(gif_size(c.W, c.H), (std::pair<uint32_t, uint32_t>{c.gw, c.gh})) << c.W << "x" << c.H;
  }
  const std::string a = gif_scale_filter(960, 540);
  EXPECT_EQ(a, "fps=15,scale=960:540:flags=lanczos");
  EXPECT_EQ(
      palette_argv("/d/t.mp4", a, "/d/o.palette.png"),
      (Args{"-y", "-v", "error", "-i", "/d/t.mp4", "-vf",
            "fps=15,scale=960:540:flags=lanczos,tpad=stop=1:stop_mode=add:color=0x01FE03,palettegen=max_"
            "colors=200:stats_mode=diff",
            "/d/o.palette.png"}));
  EXPECT_EQ(gif_argv("/d/t.mp4", "/d/o.palette.png", a, "/d/o.gif"),
            (Args{"-y", "-v", "error", "-i", "/d/t.mp4", "-i", "/d/o.palette.png", "-lavfi",
                  "fps=15,scale=960:540:flags=lanczos [x]; [x][1:v] "
                  "paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle",
                  "/d/o.gif"}));
}

class Passes : public testing::TakeDir {};

TEST_F(Passes, SlicedSoundWithoutSourceSoundIsAPlainRemux) {
  const fs::path silent = make_video("capture.mp4", "testsrc2=s=64x48:r=60", 60);
  const fs::path render = make_video("r.mp4", "testsrc2=s=64x48:r=60", 30);
  const fs::path out = dir_ / "o.mp4";
  ASSERT_TRUE(mux_sliced_audio(kFfmpeg, render, silent, out, std::vector<timeline::EditSlice>{{0, 1, 2}},
                               "aac", 0.5));
  EXPECT_EQ(count_audio(out), 0u);
  EXPECT_EQ(count_frames(out), 30u);
  // No slices at all: "1:a?" lets a silent source through.
  ASSERT_TRUE(mux_audio_passthrough(kFfmpeg, render, silent, out, "copy", 0.5));
  EXPECT_EQ(count_audio(out), 0u);
}

TEST_F(Passes, UnusableSlicesPassTheSoundThroughByCopy) {
  const fs::path src = make_video("capture.mp4", "testsrc2=s=64x48:r=60", 120, 1);
  const fs::path render = make_video("r.mp4", "testsrc2=s=64x48:r=60", 120);
  const fs::path out = dir_ / "o.mov";
  // pcm_s16le is asked for, but unusable slices copy the AAC track unchanged.
  ASSERT_TRUE(mux_sliced_audio(kFfmpeg, render, src, out,
                               std::vector<timeline::EditSlice>{{1, 1.0005, 1}, {1, 0, 1}}, "pcm_s16le", 2));
  EXPECT_EQ(run_ok({testing::kFfprobe, "-v", "error", "-select_streams", "a:0", "-show_entries",
                    "stream=codec_name", "-of", "csv=p=0", out.string()}),
            "aac\n");
  EXPECT_NEAR(audio_duration(out), 2.0, 0.1);
}

TEST_F(Passes, FailuresCarryTheirOwnWords) {
  const fs::path not_media = dir_ / "not.mp4";
  ASSERT_TRUE(write_file_atomic(not_media, "not a video"));
  auto a = mux_audio_passthrough(kFfmpeg, not_media, not_media, dir_ / "o.mp4", "copy", 1);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("音轨透传失败：")) << a.error().message();
  EXPECT_GT(a.error().message().size(), std::string("音轨透传失败：").size());
  auto b = mux_audio_passthrough("/nonexistent/ffmpeg", not_media, not_media, dir_ / "o.mp4", "copy", 1);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "音轨透传失败：无法启动 ffmpeg");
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
    for (size_t k = 0; k < 3; ++k) greys += frames.substr(k * 64 * 48 * 3, 3);
    for (size_t k = 0; k < 3; ++k) {
      bool found = false;
      // Within a level of it: the palette's conversion and this one may round apart.
      for (size_t i = 0; i + 3 <= rgb.size() && !found; i += 3) {
        found = true;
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
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto r = encode_gif("/nonexistent/ffmpeg", video, out, 320, 180, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "已取消");  // nothing was run: the bad program was never tried

  const fs::path not_media = dir_ / "not.mp4";
  ASSERT_TRUE(write_file_atomic(not_media, "not a video"));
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
