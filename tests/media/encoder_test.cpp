#include "morvix/media/encoder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/process.h"
#include "run_tool.h"
#include "scripts.h"
#include "temp_dir.h"

namespace morvix::media {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

using ::morvix::testing::kFfmpeg;
const std::string kFfprobe = "/usr/bin/ffprobe";

Args head() {
  return {"-hide_banner", "-loglevel",     "error", "-y",         "-f",
          "rawvideo",     "-pixel_format", "bgra",  "-video_size"};
}
Args cat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ArgvCase {
  const char* name;
  EncoderArgs args;
  Args expected;
};

TEST(EncoderArgv, Table) {
  const Args nvenc16 = {"-c:v",     "h264_nvenc", "-preset",  "p5",      "-tune", "hq",
                        "-rc",      "vbr",        "-cq",      "18",      "-b:v",  "16000000",
                        "-maxrate", "24000000",   "-bufsize", "32000000"};
  // The BT.601 matrix of the conversion, said so; sRGB pixels.
  const Args tags = {"-colorspace", "smpte170m",    "-color_primaries", "bt709",
                     "-color_trc",  "iec61966-2-1", "-color_range",     "tv"};
  const Args prores_tags =
      cat(tags, {"-bsf:v", "prores_metadata=color_primaries=bt709:color_trc=bt709:colorspace=smpte170m"});
  const Args frag = cat(cat({"-pix_fmt", "yuv420p"}, tags),
                        {"-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4"});
  const Args fast = cat(cat({"-pix_fmt", "yuv420p"}, tags), {"-movflags", "+faststart", "-f", "mp4"});
  const ArgvCase cases[] = {
      {"recording with nvenc",
       {"/t/capture.rec.mp4", 1920, 1080, 60, 16'000'000, EncoderKind::H264Nvenc, false, std::nullopt},
       cat(cat(cat(head(), {"1920x1080", "-framerate", "60", "-i", "-"}), nvenc16),
           cat(frag, {"/t/capture.rec.mp4"}))},
      {"odd size is cropped to even, size argument unrounded",
       {"/t/o.mp4", 1365, 767, 60, 16'000'000, EncoderKind::H264Nvenc, false, std::nullopt},
       cat(cat(cat(head(), {"1365x767", "-framerate", "60", "-i", "-"}), nvenc16),
           cat({"-vf", "crop=1364:766:0:0"}, cat(frag, {"/t/o.mp4"})))},
      {"odd size with an extra filter",
       {"/t/o.mp4", 1365, 767, 30, 16'000'000, EncoderKind::H264Nvenc, true, "ass=filename=capture.ass"},
       cat(cat(cat(head(), {"1365x767", "-framerate", "30", "-i", "-"}), nvenc16),
           cat({"-vf", "crop=1364:766:0:0,ass=filename=capture.ass"}, cat(fast, {"/t/o.mp4"})))},
      {"an empty extra filter still gives -vf",
       {"/t/o.mp4", 640, 480, 60, 16'000'000, EncoderKind::H264Nvenc, true, ""},
       cat(cat(cat(head(), {"640x480", "-framerate", "60", "-i", "-"}), nvenc16),
           cat({"-vf", ""}, cat(fast, {"/t/o.mp4"})))},
      {"bitrate arithmetic rounds half the rate down",
       {"/t/o.mp4", 640, 480, 60, 1'200'001, EncoderKind::H264Nvenc, true, std::nullopt},
       cat(cat(head(), {"640x480", "-framerate", "60",      "-i",       "-",       "-c:v",     "h264_nvenc",
                        "-preset", "p5",         "-tune",   "hq",       "-rc",     "vbr",      "-cq",
                        "18",      "-b:v",       "1200001", "-maxrate", "1800001", "-bufsize", "2400002"}),
           cat(fast, {"/t/o.mp4"}))},
      {"libx264 for machines without a GPU",
       {"/t/capture.rec.mp4", 1365, 767, 60, 16'000'000, EncoderKind::Libx264, false, std::nullopt},
       cat(cat(head(), {"1365x767", "-framerate", "60", "-i", "-", "-c:v", "libx264", "-preset", "veryfast",
                        "-crf", "18", "-maxrate", "24000000", "-bufsize", "32000000", "-x264-params",
                        "sar=1/1", "-vf", "crop=1364:766:0:0"}),
           cat(frag, {"/t/capture.rec.mp4"}))},
      {"ProRes: 10-bit 4:2:2, mov, no rate arguments",
       {"/t/o.render.mov", 1280, 720, 60, 16'000'000, EncoderKind::ProResKs, true, std::nullopt},
       cat(cat(head(), {"1280x720", "-framerate", "60", "-i", "-", "-c:v", "prores_ks", "-profile:v", "3",
                        "-vendor", "apl0", "-pix_fmt", "yuv422p10le"}),
           cat(prores_tags, {"-movflags", "+faststart", "-f", "mov", "/t/o.render.mov"}))},
      {"a relative output that looks like an option stays a file",
       {"-i.mp4", 2, 2, 60, 16'000'000, EncoderKind::ProResKs, false, std::nullopt},
       cat(cat(head(), {"2x2", "-framerate", "60", "-i", "-", "-c:v", "prores_ks", "-profile:v", "3",
                        "-vendor", "apl0", "-pix_fmt", "yuv422p10le"}),
           cat(prores_tags,
               {"-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-f", "mov", "./-i.mp4"}))},
      {"I420 frames from the export",
       {"/t/o.render.mp4", 1280, 720, 60, 16'000'000, EncoderKind::Libx264, true, std::nullopt, true},
       cat({"-hide_banner", "-loglevel",   "error",    "-y",           "-f",     "rawvideo", "-pixel_format",
            "yuv420p",      "-video_size", "1280x720", "-framerate",   "60",     "-i",       "-",
            "-c:v",         "libx264",     "-preset",  "veryfast",     "-crf",   "18",       "-maxrate",
            "24000000",     "-bufsize",    "32000000", "-x264-params", "sar=1/1"},
           cat(fast, {"/t/o.render.mp4"}))},
      // A size budget below the 1.5x peak holds the peak and a one-second buffer to it; above, no change.
      {"a rate cap under the peak",
       {"/t/o.render.mp4", 640, 480, 60, 4'000'000, EncoderKind::Libx264, true, std::nullopt, false,
        3'000'000},
       cat(cat(head(),
               {"640x480", "-framerate", "60", "-i", "-", "-c:v", "libx264", "-preset", "veryfast", "-crf",
                "18", "-maxrate", "3000000", "-bufsize", "3000000", "-x264-params", "sar=1/1"}),
           cat(fast, {"/t/o.render.mp4"}))},
      {"a rate cap under nvenc's target rate lowers it too",
       {"/t/o.mp4", 640, 480, 60, 4'000'000, EncoderKind::H264Nvenc, true, std::nullopt, false, 3'000'000},
       cat(cat(head(), {"640x480", "-framerate", "60",      "-i",       "-",       "-c:v",     "h264_nvenc",
                        "-preset", "p5",         "-tune",   "hq",       "-rc",     "vbr",      "-cq",
                        "18",      "-b:v",       "3000000", "-maxrate", "3000000", "-bufsize", "3000000"}),
           cat(fast, {"/t/o.mp4"}))},
      {"a rate cap over the peak",
       {"/t/o.render.mp4", 640, 480, 60, 4'000'000, EncoderKind::Libx264, true, std::nullopt, false,
        9'000'000},
       cat(cat(head(),
               {"640x480", "-framerate", "60", "-i", "-", "-c:v", "libx264", "-preset", "veryfast", "-crf",
                "18", "-maxrate", "6000000", "-bufsize", "8000000", "-x264-params", "sar=1/1"}),
           cat(fast, {"/t/o.render.mp4"}))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder_argv(c.args), c.expected) << c.name;
  }
}

TEST(EncoderKindChoice, SettingTable) {
  const std::pair<std::optional<std::string>, EncoderKind> cases[] = {
      {std::nullopt, EncoderKind::Libx264},   {"libx264", EncoderKind::Libx264},
      {"h264_nvenc", EncoderKind::H264Nvenc}, {"", EncoderKind::Libx264},
      {"H264_NVENC", EncoderKind::Libx264},
  };
  for (const auto& [value, kind] : cases)
    EXPECT_EQ(h264_encoder_from_setting(value), kind) << value.value_or("<unset>");

  ::setenv("MORVIX_H264_ENCODER", "h264_nvenc", 1);
  EXPECT_EQ(default_h264_encoder(), EncoderKind::H264Nvenc);
  ::unsetenv("MORVIX_H264_ENCODER");
  EXPECT_EQ(default_h264_encoder(), EncoderKind::Libx264);
}

bool pid_is_gone(pid_t pid) {
  int st;
  return ::waitpid(pid, &st, WNOHANG) == -1 && errno == ECHILD && ::kill(pid, 0) == -1 && errno == ESRCH;
}

class EncoderRun : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    morvix::testing::write_executable(p, "#!/bin/sh\n" + body + "\n");
    return p.string();
  }

  // A BGRA frame whose colour changes with `n`, so the encoder cannot skip it as a duplicate.
  static std::string frame(uint32_t w, uint32_t h, int n) {
    std::string f(size_t{w} * h * 4, '\0');
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<char>((i * 7 + n * 31) & 0xff);
    return f;
  }

  // What ffprobe decodes from the file: frame count and size.
  static std::string probe(const fs::path& file) {
    auto out = process::run(
        {.argv = {kFfprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                  "stream=nb_read_frames,width,height", "-of", "csv=p=0", file.string()},
         .out = process::Stdio::Pipe});
    if (!out) return "probe failed";
    return std::string(trim_unicode(out->out));
  }

  morvix::testing::TempDir tmp_{"encoder"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(EncoderRun, FramesDecodedEqualFramesWrittenWithEvenCropAndSquarePixels) {
  const fs::path out = dir_ / "sub" / "capture.rec.mp4";  // the folder is created by the spawn
  auto enc = EncoderProcess::spawn(kFfmpeg, {out, 65, 49, 60, 16'000'000, EncoderKind::Libx264, false, {}});
  ASSERT_TRUE(enc) << enc.error().full();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(enc->write_frame(frame(65, 49, i)));
  EXPECT_EQ(enc->frames_written(), 7u);
  auto frames = enc->finish();
  ASSERT_TRUE(frames) << frames.error().full();
  EXPECT_EQ(*frames, 7u);
  EXPECT_EQ(probe(out), "64,48,7");

  // The recovery reads the size from ffmpeg's description; it needs the size token to stand alone.
  auto desc =
      process::run({.argv = {kFfmpeg, "-hide_banner", "-i", out.string()}, .err = process::Stdio::Pipe});
  ASSERT_TRUE(desc);
  EXPECT_NE(desc->err.find(" 64x48 [SAR 1:1"), std::string::npos) << desc->err;
}

// I420 frames are taken as planes (chroma rounded up for an odd size): a flat BT.601 red comes
// back red, which BGRA bytes read the same way would not.
TEST_F(EncoderRun, I420FramesAreTakenAsPlanes) {
  const fs::path out = dir_ / "i420.mp4";
  auto enc =
      EncoderProcess::spawn(kFfmpeg, {out, 65, 49, 60, 16'000'000, EncoderKind::Libx264, false, {}, true});
  ASSERT_TRUE(enc) << enc.error().full();
  const size_t luma = 65 * 49, chroma = 33 * 25;
  std::string planes =
      std::string(luma, char(81)) + std::string(chroma, char(90)) + std::string(chroma, char(240));
  auto short_write = enc->write_frame(planes.substr(1));
  ASSERT_FALSE(short_write);
  EXPECT_EQ(short_write.error().message(), "帧数据过短：4834 < 4835");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(enc->write_frame(planes));
  auto frames = enc->finish();
  ASSERT_TRUE(frames) << frames.error().full();
  EXPECT_EQ(probe(out), "64,48,5");
  auto rgb = process::run({.argv = {kFfmpeg, "-v", "error", "-i", out.string(), "-frames:v", "1", "-f",
                                    "rawvideo", "-pix_fmt", "rgb24", "-"},
                           .out = process::Stdio::Pipe});
  ASSERT_TRUE(rgb && rgb->out.size() == 64u * 48 * 3);
  const size_t mid = (24 * 64 + 32) * 3;
  EXPECT_GE(uint8_t(rgb->out[mid]), 245);
  EXPECT_LE(uint8_t(rgb->out[mid + 1]), 10);
  EXPECT_LE(uint8_t(rgb->out[mid + 2]), 10);
}

TEST_F(EncoderRun, TwoByTwoAcceptedSmallerRefused) {
  for (auto [w, h] : {std::pair{1u, 2u}, {2u, 1u}, {0u, 0u}}) {
    auto enc = EncoderProcess::spawn(kFfmpeg,
                                     {dir_ / "x.mp4", w, h, 60, 16'000'000, EncoderKind::Libx264, false, {}});
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().message(), "画面尺寸过小：" + std::to_string(w) + "x" + std::to_string(h));
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.mp4"));

  auto enc = EncoderProcess::spawn(kFfmpeg,
                                   {dir_ / "2x2.mp4", 2, 2, 60, 16'000'000, EncoderKind::Libx264, false, {}});
  ASSERT_TRUE(enc) << enc.error().full();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(enc->write_frame(frame(2, 2, i)));
  auto frames = enc->finish();
  ASSERT_TRUE(frames) << frames.error().full();
  EXPECT_EQ(*frames, 3u);
  EXPECT_EQ(probe(dir_ / "2x2.mp4"), "2,2,3");
}

TEST_F(EncoderRun, MissingFfmpeg) {
  auto enc = EncoderProcess::spawn("/no/such",
                                   {dir_ / "x.mp4", 2, 2, 60, 16'000'000, EncoderKind::Libx264, false, {}});
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "启动 ffmpeg 失败：/no/such");
  ASSERT_NE(enc.error().cause(), nullptr);
  EXPECT_EQ(enc.error().cause()->message(), "No such file or directory");
}

TEST_F(EncoderRun, AnUnmakeableFolderIsReportedByFfmpegNotTheStart) {
  ASSERT_TRUE(write_file_atomic(dir_ / "plain-file", "x"));
  auto enc = EncoderProcess::spawn(
      kFfmpeg, {dir_ / "plain-file" / "x.mp4", 2, 2, 60, 16'000'000, EncoderKind::Libx264, false, {}});
  ASSERT_TRUE(enc) << enc.error().full();
  (void)enc->write_frame(frame(2, 2, 0));  // may already find ffmpeg gone
  auto frames = enc->finish();
  ASSERT_FALSE(frames);
  EXPECT_TRUE(frames.error().message().starts_with("ffmpeg 退出码 1: ")) << frames.error().message();
}

TEST_F(EncoderRun, FrameLengthsShortRefusedLongTrimmedClosedRefused) {
  auto enc = EncoderProcess::spawn(kFfmpeg,
                                   {dir_ / "len.mp4", 4, 2, 60, 16'000'000, EncoderKind::Libx264, false, {}});
  ASSERT_TRUE(enc) << enc.error().full();
  auto short_write = enc->write_frame(std::string(31, 'a'));
  ASSERT_FALSE(short_write);
  EXPECT_EQ(short_write.error().message(), "帧数据过短：31 < 32");
  EXPECT_EQ(enc->frames_written(), 0u);

  ASSERT_TRUE(enc->write_frame(frame(4, 2, 0) + std::string(100, 'z')));
  EXPECT_EQ(enc->frames_written(), 1u);
  const std::vector<uint8_t> bytes(32, 9);
  ASSERT_TRUE(enc->write_frame(std::span<const uint8_t>(bytes)));

  auto frames = enc->finish();
  ASSERT_TRUE(frames) << frames.error().full();
  EXPECT_EQ(*frames, 2u);
  EXPECT_EQ(probe(dir_ / "len.mp4"), "4,2,2");  // the 100 extra bytes were not a frame of their own

  // A write after the encoder's input has gone (finish closed it).
  auto late = enc->write_frame(frame(4, 2, 1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "ffmpeg 已关闭");
}

TEST_F(EncoderRun, ZeroFramesFinishesWithZero) {
  auto enc = EncoderProcess::spawn(
      kFfmpeg, {dir_ / "zero.mp4", 2, 2, 60, 16'000'000, EncoderKind::Libx264, false, {}});
  ASSERT_TRUE(enc) << enc.error().full();
  auto frames = enc->finish();
  ASSERT_TRUE(frames) << frames.error().full();
  EXPECT_EQ(*frames, 0u);
}

// h264_nvenc is listed by this ffmpeg but cannot open without a GPU: ffmpeg has taken the first
// frame by then, so it is a later write that fails, and finish reports the exit code.
TEST_F(EncoderRun, NvencWithoutGpuFailsOnWriteAndFinish) {
  ::setenv("MORVIX_H264_ENCODER", "h264_nvenc", 1);
  const EncoderKind kind = default_h264_encoder();
  ::unsetenv("MORVIX_H264_ENCODER");
  ASSERT_EQ(kind, EncoderKind::H264Nvenc);
  auto enc = EncoderProcess::spawn(kFfmpeg, {dir_ / "nv.mp4", 2, 2, 60, 16'000'000, kind, false, {}});
  ASSERT_TRUE(enc) << enc.error().full();
  ASSERT_TRUE(enc->write_frame(frame(2, 2, 0)));
  Status st;
  uint64_t ok_writes = 1;
  for (int i = 1; i < 3000; ++i) {
    st = enc->write_frame(frame(2, 2, i));
    if (!st) break;
    ++ok_writes;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(st) << "ffmpeg kept reading frames";
  EXPECT_EQ(st.error().message(), "写帧到 ffmpeg 失败");
  // The cause is what ffmpeg said, above the system's error.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_NE(st.error().cause()->message().find("libcuda"), std::string::npos) << st.error().full();
  ASSERT_NE(st.error().cause()->cause(), nullptr);
  EXPECT_EQ(st.error().cause()->cause()->message(), "Broken pipe");
  EXPECT_EQ(enc->frames_written(), ok_writes);

  auto frames = enc->finish();
  ASSERT_FALSE(frames);
  EXPECT_TRUE(frames.error().message().starts_with("ffmpeg 退出码 1: ")) << frames.error().message();
  EXPECT_NE(frames.error().message().find("libcuda"), std::string::npos) << frames.error().message();
}

TEST_F(EncoderRun, ChattyEncoderCannotStallTheWriterAndFinishReportsAllOfIt) {
  // 1 MiB of standard error before the input is read: far more than a pipe holds.
  const auto fake = script("ffmpeg", "head -c 1048576 /dev/zero | tr '\\000' e >&2\ncat >/dev/null\nexit 3");
  auto enc = EncoderProcess::spawn(
      fake, {dir_ / "chatty.mp4", 256, 256, 60, 16'000'000, EncoderKind::Libx264, false, {}});
  ASSERT_TRUE(enc) << enc.error().full();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(enc->write_frame(frame(256, 256, i)));  // 1 MiB of frames
  auto frames = enc->finish();
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().message(), "ffmpeg 退出码 3: " + std::string(1 << 20, 'e'));
}

TEST_F(EncoderRun, RelativeOutputLandsWhereTheCallerMeant) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  auto enc = EncoderProcess::spawn(
      kFfmpeg, {fs::path("take") / "capture.rec.mp4", 2, 2, 60, 16'000'000, EncoderKind::Libx264, false, {}});
  fs::current_path(old_cwd);
  ASSERT_TRUE(enc) << enc.error().full();
  ASSERT_TRUE(enc->write_frame(frame(2, 2, 0)));
  ASSERT_TRUE(enc->finish());
  EXPECT_TRUE(fs::exists(dir_ / "take" / "capture.rec.mp4"));
  EXPECT_FALSE(fs::exists(dir_ / "take" / "take"));
}

TEST_F(EncoderRun, DiscardCompletesTheFileKillLeavesNoProcess) {
  pid_t discarded_pid = -1;
  {
    auto enc = EncoderProcess::spawn(
        kFfmpeg, {dir_ / "discarded.mp4", 16, 16, 60, 16'000'000, EncoderKind::Libx264, false, {}});
    ASSERT_TRUE(enc) << enc.error().full();
    discarded_pid = enc->pid();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(enc->write_frame(frame(16, 16, i)));
  }
  EXPECT_TRUE(pid_is_gone(discarded_pid));
  EXPECT_EQ(probe(dir_ / "discarded.mp4"), "16,16,5");

  auto enc = EncoderProcess::spawn(
      kFfmpeg, {dir_ / "killed.mp4", 16, 16, 60, 16'000'000, EncoderKind::Libx264, false, {}});
  ASSERT_TRUE(enc) << enc.error().full();
  const pid_t pid = enc->pid();
  ASSERT_TRUE(enc->write_frame(frame(16, 16, 0)));
  enc->kill();
  EXPECT_TRUE(pid_is_gone(pid));
  EXPECT_FALSE(enc->write_frame(frame(16, 16, 1)));  // ffmpeg is gone: the write fails, nothing hangs
  EXPECT_EQ(enc->frames_written(), 1u);
}

// The export encodes in this process where it can: the file it makes must be the one the ffmpeg
// child makes of the same frames (codec, profile, pixel format, size, rate, frame count, and the
// encoder's own record of its settings), and anything the in-process path cannot honour (a filter,
// an odd size, BGRA) goes to the child.
TEST_F(EncoderRun, InProcessMakesTheChildsFile) {
  constexpr uint32_t W = 96, H = 64;
  auto planes = [&](int n) {
    std::string f(size_t{W} * H * 3 / 2, '\0');
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) f[y * W + x] = static_cast<char>(16 + (x * 2 + y + n * 3) % 200);
    std::fill(f.begin() + W * H, f.end(), char(128));
    return f;
  };
  auto make = [&](const fs::path& out, bool in_process) {
    auto enc = EncoderProcess::spawn(kFfmpeg, {.output = out,
                                               .width = W,
                                               .height = H,
                                               .fps = 60,
                                               .kind = EncoderKind::Libx264,
                                               .faststart = true,
                                               .i420_input = true,
                                               .in_process = in_process});
    EXPECT_TRUE(enc) << enc.error().full();
    if (!enc) return;
    EXPECT_EQ(enc->encodes_in_process(), in_process);
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(enc->write_frame(planes(i)));
    auto frames = enc->finish();
    EXPECT_TRUE(frames) << frames.error().full();
  };
  auto describe = [](const fs::path& file) {
    auto out = process::run(
        {.argv = {kFfprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                  "stream=codec_name,profile,pix_fmt,width,height,sample_aspect_ratio,r_frame_rate,nb_read_"
                  "frames",
                  "-of", "csv=p=0", file.string()},
         .out = process::Stdio::Pipe});
    return out ? std::string(trim_unicode(out->out)) : "probe failed";
  };
  // x264 writes the settings it ran with into the stream.
  auto settings = [](const fs::path& file) {
    auto bytes = read_file(file);
    if (!bytes) return std::string("unreadable");
    const std::string s(bytes->begin(), bytes->end());
    const size_t at = s.find("options: ");
    if (at == std::string::npos) return std::string("no settings");
    std::string opts = s.substr(at, s.find('\0', at) - at);
    // The thread count follows the machine, not the path.
    for (std::string key : {"threads=", "lookahead_threads="}) {
      const size_t k = opts.find(" " + key);
      if (k != std::string::npos) opts.erase(k, opts.find(' ', k + 1) - k);
    }
    return opts;
  };
  make(dir_ / "child.mp4", false);
  make(dir_ / "here.mp4", true);
  EXPECT_EQ(describe(dir_ / "here.mp4"), "h264,High,96,64,1:1,yuv420p,60/1,40");
  EXPECT_EQ(describe(dir_ / "here.mp4"), describe(dir_ / "child.mp4"));
  EXPECT_EQ(settings(dir_ / "here.mp4"), settings(dir_ / "child.mp4"));

  struct Case {
    const char* what;
    EncoderArgs args;
  } cases[] = {
      {"filter", {.width = W, .height = H, .faststart = true, .extra_filter = "null", .i420_input = true}},
      {"odd size", {.width = W + 1, .height = H, .faststart = true, .i420_input = true}},
      {"bgra", {.width = W, .height = H, .faststart = true}},
      {"fragmented", {.width = W, .height = H, .i420_input = true}},
  };
  for (auto& c : cases) {
    c.args.output = dir_ / (std::string(c.what) + ".mp4");
    c.args.in_process = true;
    auto enc = EncoderProcess::spawn(kFfmpeg, c.args);
    ASSERT_TRUE(enc) << c.what;
    EXPECT_FALSE(enc->encodes_in_process()) << c.what;
    EXPECT_GT(enc->pid(), 0) << c.what;
  }
}

// Dropped without finish, the in-process file is complete as the child's would be; killed, it is not.
TEST_F(EncoderRun, InProcessDiscardCompletesKillStops) {
  const size_t bytes = 32 * 32 * 3 / 2;
  {
    auto enc = EncoderProcess::spawn(kFfmpeg, {.output = dir_ / "kept.mp4",
                                               .width = 32,
                                               .height = 32,
                                               .faststart = true,
                                               .i420_input = true,
                                               .in_process = true});
    ASSERT_TRUE(enc && enc->encodes_in_process());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(enc->write_frame(std::string(bytes, char(40 + i * 20))));
  }
  EXPECT_EQ(probe(dir_ / "kept.mp4"), "32,32,5");
  auto enc = EncoderProcess::spawn(kFfmpeg, {.output = dir_ / "killed.mp4",
                                             .width = 32,
                                             .height = 32,
                                             .faststart = true,
                                             .i420_input = true,
                                             .in_process = true});
  ASSERT_TRUE(enc && enc->encodes_in_process());
  ASSERT_TRUE(enc->write_frame(std::string(bytes, char(90))));
  enc->kill();
  auto late = enc->write_frame(std::string(bytes, char(90)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "ffmpeg 已关闭");
}

}  // namespace
}  // namespace morvix::media
