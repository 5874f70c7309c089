// The recording's encoder: our Matroska stream as ffprobe reads it, and the files LiveEncoder
// writes as ffprobe reads them (stamps kept as gaps, colour tags, key frames, fragments on disk
// while it runs, a full disk's cause).
#include "morvix/capture/live_encoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morvix/capture/matroska.h"
#include "morvix/common/clock.h"
#include "morvix/process.h"
#include "run_tool.h"
#include "temp_dir.h"

namespace morvix::capture {
namespace {

namespace fs = std::filesystem;
using media::EncoderArgs;
using media::EncoderKind;
using namespace std::chrono_literals;

using ::morvix::testing::kFfmpeg;
const std::string kFfprobe = "/usr/bin/ffprobe";
constexpr uint64_t kFrameInterval = 16'666'667;

fs::path temp_dir(const std::string& name) { return morvix::testing::fresh_dir("live_" + name); }

std::string ffprobe(std::vector<std::string> args) {
  process::SpawnOptions o;
  o.argv = {kFfprobe, "-v", "error"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  auto r = process::run(o);
  if (!r) return "probe failed";
  return r->out + r->err;
}

// A BGRA picture whose every pixel has the colour (b, g, r).
std::vector<uint8_t> bgra(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> f(size_t{w} * h * 4);
  for (size_t i = 0; i < f.size(); i += 4) {
    f[i] = b;
    f[i + 1] = g;
    f[i + 2] = r;
    f[i + 3] = 255;
  }
  return f;
}

std::vector<double> column(const std::string& csv) {
  std::vector<double> v;
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) v.push_back(std::strtod(line.c_str(), nullptr));
  return v;
}

TEST(MatroskaStream, FfprobeReadsSizePixelFormatAndEveryStamp) {
  struct Case {
    const char* name;
    uint32_t w, h;
    std::vector<uint64_t> slots;
  };
  const Case cases[] = {
      {"every slot", 8, 4, {0, 1, 2, 3}},
      {"gaps of dropped slots", 16, 2, {0, 3, 4, 9, 10, 11}},
      // Past the 32.7 s a block's 16-bit relative time could hold.
      {"a take past half a minute", 2, 2, {0, 1, 2400, 3000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = temp_dir("mkv") / "stream.mkv";
    std::string bytes = matroska_header(c.w, c.h, 60);
    const uint64_t picture = i420_size(c.w, c.h);
    ASSERT_EQ(picture, uint64_t{c.w} * c.h * 3 / 2);
    for (uint64_t s : c.slots) {
      bytes += matroska_frame_prefix(s * kFrameInterval, picture);
      bytes += std::string(picture, static_cast<char>(16 + s % 200));
    }
    std::ofstream(file, std::ios::binary) << bytes;

    EXPECT_EQ(ffprobe({"-show_entries", "stream=width,height,pix_fmt,color_space,color_range", "-of",
                       "csv=p=0", file.string()}),
              std::to_string(c.w) + "," + std::to_string(c.h) + ",yuv420p,tv,smpte170m\n");
    const auto stamps = column(ffprobe({"-show_entries", "frame=pts_time", "-of", "csv=p=0", file.string()}));
    ASSERT_EQ(stamps.size(), c.slots.size());
    for (size_t i = 0; i < stamps.size(); ++i) {
      // Stored in milliseconds.
      EXPECT_NEAR(stamps[i], double(c.slots[i]) / 60, 0.0006) << "frame " << i;
    }
  }
}

TEST(LiveEncoderArgv, MatroskaInStampsKeptKeyFramesAndFlushedFragments) {
  EncoderArgs a{"/t/capture.rec.mp4", 1920, 1080, 60, 16'000'000, EncoderKind::Libx264, false, std::nullopt};
  const std::vector<std::string> expected = {"-hide_banner",
                                             "-loglevel",
                                             "error",
                                             "-y",
                                             "-f",
                                             "matroska",
                                             "-i",
                                             "pipe:0",
                                             "-c:v",
                                             "libx264",
                                             "-preset",
                                             "ultrafast",
                                             "-crf",
                                             "18",
                                             "-maxrate",
                                             "24000000",
                                             "-bufsize",
                                             "32000000",
                                             "-x264-params",
                                             "sar=1/1:threads=2:sliced-threads=1:sync-lookahead=0",
                                             "-bf",
                                             "0",
                                             "-g",
                                             "120",
                                             "-force_key_frames",
                                             "expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+2))",
                                             "-fps_mode",
                                             "vfr",
                                             "-r",
                                             "60",
                                             "-pix_fmt",
                                             "yuv420p",
                                             "-movflags",
                                             "+frag_keyframe+empty_moov+default_base_moof",
                                             "-flush_packets",
                                             "1",
                                             "-f",
                                             "mp4",
                                             "/t/capture.rec.mp4"};
  EXPECT_EQ(live_encoder_argv(a), expected);

  struct Preset {
    uint32_t w, h;
    const char* preset;
  };
  for (Preset p :
       {Preset{1920, 1080, "ultrafast"}, Preset{2560, 1440, "ultrafast"}, Preset{1282, 720, "ultrafast"},
        Preset{1280, 720, "superfast"}, Preset{640, 360, "superfast"}}) {
    EXPECT_EQ(live_x264_preset(p.w, p.h), p.preset) << p.w << "x" << p.h;
  }
}

TEST(LiveEncoder, SlotStampsBecomeTheFilesTimesWithGapsAndColourTags) {
  const fs::path dir = temp_dir("run");
  const fs::path out = dir / "capture.rec.mp4";
  // An odd size is cut to even; the rows keep their given length.
  auto enc = LiveEncoder::spawn(kFfmpeg, {out, 65, 49, 60, 16'000'000, EncoderKind::Libx264, false, {}});
  ASSERT_TRUE(enc) << enc.error().full();
  EXPECT_EQ(enc->width(), 64u);
  EXPECT_EQ(enc->height(), 48u);
  EXPECT_TRUE(enc->in_process());
  EXPECT_EQ(enc->pid(), -1) << "libx264's packets are muxed in this process";

  // Slot 6 repeats slot 5's picture without sending it again.
  const std::vector<uint64_t> slots = {0, 1, 2, 5, 6, 30};
  for (size_t i = 0; i < slots.size(); ++i) {
    ASSERT_FALSE(enc->busy());
    const auto frame = bgra(65, 49, uint8_t(40 * i), 128, uint8_t(255 - 40 * i));
    ASSERT_TRUE(slots[i] == 6 ? enc->repeat(slots[i] * kFrameInterval)
                              : enc->send(slots[i] * kFrameInterval, frame));
    ASSERT_TRUE(enc->pump(qpc_now() + 5'000'000'000ull).value());
  }
  EXPECT_FALSE(enc->send(0, std::vector<uint8_t>(65 * 49 * 4 - 1)));  // one byte short
  auto frames = enc->finish();
  ASSERT_TRUE(frames) << frames.error().full();
  EXPECT_EQ(*frames, slots.size());

  EXPECT_EQ(ffprobe({"-show_entries", "stream=width,height,pix_fmt,color_space,color_range", "-of", "csv=p=0",
                     out.string()}),
            "64,48,yuv420p,tv,smpte170m\n");
  const auto stamps = column(ffprobe({"-show_entries", "frame=pts_time", "-of", "csv=p=0", out.string()}));
  ASSERT_EQ(stamps.size(), slots.size());
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_NEAR(stamps[i], double(slots[i]) / 60, 1e-6) << i;
  // The track lasts up to the end of the last slot, the gaps included, before and after a remux.
  const fs::path copy = dir / "copy.mp4";
  ASSERT_TRUE(process::run({.argv = {kFfmpeg, "-v", "error", "-i", out.string(), "-c", "copy", "-movflags",
                                     "+faststart", copy.string()}}));
  for (const fs::path& f : {out, copy}) {
    EXPECT_NEAR(
        std::strtod(ffprobe({"-show_entries", "stream=duration", "-of", "csv=p=0", f.string()}).c_str(),
                    nullptr),
        31.0 / 60, 1e-6)
        << f;
  }
  // The colour survives the conversion in X11's byte order: BT.601 limited range of the first
  // frame's orange (R 255, G 128, B 0) is Y 146, U 53, V 193.
  process::SpawnOptions o;
  o.argv = {kFfmpeg, "-v", "error", "-i", out.string(), "-frames:v", "1", "-f", "rawvideo", "-"};
  o.out = process::Stdio::Pipe;
  auto raw = process::run(o);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->out.size(), 64u * 48 * 3 / 2);
  EXPECT_NEAR(uint8_t(raw->out[0]), 146, 2);
  EXPECT_NEAR(uint8_t(raw->out[64 * 48]), 53, 2);
  EXPECT_NEAR(uint8_t(raw->out[64 * 48 + 32 * 24]), 193, 2);
  // The repeated slot shows the picture before it (R 135, G 128, B 120: Y 127).
  o.argv = {kFfmpeg,       "-v", "error",    "-i",       out.string(), "-fps_mode",
            "passthrough", "-f", "rawvideo", "-pix_fmt", "gray",       "-"};
  auto all = process::run(o);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->out.size(), 64u * 48 * slots.size());
  EXPECT_NEAR(uint8_t(all->out[64 * 48 * 3]), uint8_t(all->out[64 * 48 * 4]), 1);
  EXPECT_NEAR(uint8_t(all->out[64 * 48 * 4]), 127, 3);
}

// Pictures handed over by taking their buffers: the buffer given back is refilled at once with
// the next picture, as the capture does, while earlier ones still wait for libx264; each frame in
// the file still shows its own picture, and a repeat shows the one taken before it.
TEST(LiveEncoder, TakenPicturesKeepTheirOwnBytesWhileTheirBuffersCirculate) {
  const fs::path dir = temp_dir("taking");
  const fs::path out = dir / "capture.rec.mp4";
  constexpr uint32_t kW = 64, kH = 48;
  auto enc = LiveEncoder::spawn(kFfmpeg, {out, kW, kH, 60, 16'000'000, EncoderKind::Libx264, false, {}});
  ASSERT_TRUE(enc) << enc.error().full();
  // Slot 2k gets a new flat grey, slot 2k + 1 repeats it; no wait between slots but for room.
  constexpr int kPictures = 20;
  std::vector<uint8_t> buffer;
  std::vector<int> luma;
  for (int k = 0; k < kPictures; ++k) {
    const auto y = uint8_t(20 + 10 * k);
    buffer.assign(size_t{kW} * kH * 3 / 2, 128);
    std::fill(buffer.begin(), buffer.begin() + kW * kH, y);
    ASSERT_TRUE(enc->pump(qpc_now() + 5'000'000'000ull).value());
    ASSERT_TRUE(enc->send_i420_taking(uint64_t(2 * k) * kFrameInterval, buffer));
    ASSERT_TRUE(enc->pump(qpc_now() + 5'000'000'000ull).value());
    ASSERT_TRUE(enc->repeat(uint64_t(2 * k + 1) * kFrameInterval));
    luma.insert(luma.end(), {y, y});
  }
  EXPECT_FALSE(
      enc->send_i420_taking(0, buffer = std::vector<uint8_t>(kW * kH * 3 / 2 - 1)));  // one byte short
  auto frames = enc->finish();
  ASSERT_TRUE(frames) << frames.error().full();
  EXPECT_EQ(*frames, luma.size());

  process::SpawnOptions o;
  // The stored planes as they are (no range conversion): Y, U, V of each frame.
  o.argv = {kFfmpeg, "-v", "error", "-i", out.string(), "-fps_mode", "passthrough", "-f", "rawvideo", "-"};
  o.out = process::Stdio::Pipe;
  auto all = process::run(o);
  ASSERT_TRUE(all);
  const size_t frame = size_t{kW} * kH * 3 / 2;
  ASSERT_EQ(all->out.size(), frame * luma.size());
  for (size_t i = 0; i < luma.size(); ++i)
    EXPECT_NEAR(uint8_t(all->out[i * frame + kW * kH / 2 + kW / 2]), luma[i], 2) << "frame " << i;
}

TEST(LiveEncoder, FragmentsReachTheFileWhileRecordingWithAKeyFrameEveryTwoSeconds) {
  const fs::path dir = temp_dir("fragments");
  const fs::path out = dir / "capture.rec.mp4";
  auto enc = LiveEncoder::spawn(kFfmpeg, {out, 64, 48, 60, 16'000'000, EncoderKind::Libx264, false, {}});
  ASSERT_TRUE(enc) << enc.error().full();
  // 5 s of one still picture, then a second one after a gap of 3 s.
  const auto still = bgra(64, 48, 20, 200, 90);
  std::vector<uint64_t> slots;
  for (uint64_t s = 0; s < 300; ++s) slots.push_back(s);
  for (uint64_t s = 480; s < 600; ++s) slots.push_back(s);
  for (uint64_t s : slots) {
    ASSERT_TRUE(enc->send(s * kFrameInterval, still));
    ASSERT_TRUE(enc->pump(qpc_now() + 5'000'000'000ull).value());
  }
  // Still running: the fragments that the key frame at 8 s completed are in the file already (a
  // crash would keep them).
  std::vector<double> on_disk;
  for (int i = 0; i < 400 && on_disk.size() < 300; ++i) {
    std::this_thread::sleep_for(50ms);
    on_disk = column(ffprobe({"-show_entries", "frame=pts_time", "-of", "csv=p=0", out.string()}));
  }
  EXPECT_GE(on_disk.size(), 300u) << "frames readable before the encoder finished";
  ASSERT_TRUE(enc->finish());

  const auto all = column(ffprobe({"-show_entries", "frame=pts_time", "-of", "csv=p=0", out.string()}));
  const auto keys = column(
      ffprobe({"-skip_frame", "nokey", "-show_entries", "frame=pts_time", "-of", "csv=p=0", out.string()}));
  ASSERT_EQ(all.size(), slots.size());
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), all.front());
  // No picture lies more than 2 s after the key frame before it, the gap included; and the gap
  // costs one key frame, not one for every 2 s it lasted.
  size_t k = 0;
  for (double t : all) {
    while (k + 1 < keys.size() && keys[k + 1] <= t) ++k;
    EXPECT_LE(t - keys[k], 2.0 + 1e-6) << "picture at " << t << ", key frame at " << keys[k];
  }
  EXPECT_LE(keys.size(), 5u);
}

TEST(LiveEncoder, FullDiskCarriesTheSystemsOwnCause) {
  const fs::path dir = temp_dir("full");
  const fs::path out = dir / "capture.rec.mp4";
  fs::create_symlink("/dev/full", out);
  auto enc = LiveEncoder::spawn(kFfmpeg, {out, 64, 48, 60, 16'000'000, EncoderKind::Libx264, false, {}});
  ASSERT_TRUE(enc) << enc.error().full();
  const auto frame = bgra(64, 48, 1, 2, 3);
  Status st;
  // Until ffmpeg has started and failed, however long that takes on a busy machine.
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (uint64_t s = 0; st && std::chrono::steady_clock::now() < until; ++s) {
    if (!enc->busy()) st = enc->send(s * kFrameInterval, frame);
    if (st) {
      auto p = enc->pump(qpc_now() + 10'000'000);
      if (!p) st = std::unexpected(p.error());
    }
  }
  ASSERT_FALSE(st) << "ffmpeg kept reading frames into a full disk";
  EXPECT_EQ(st.error().message(), "写帧到 ffmpeg 失败");
  EXPECT_NE(st.error().full().find("No space left on device"), std::string::npos) << st.error().full();
  // Every later call fails the same way, and finish reports the exit.
  EXPECT_EQ(enc->pump(qpc_now()).error().message(), "写帧到 ffmpeg 失败");
  auto frames = enc->finish();
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().message(), "写帧到 ffmpeg 失败");
}

// A hardware encoder cannot run here: a stand-in for its ffmpeg keeps the stream it is given, in
// which the capture's I420 pictures arrive as they were sent, each at its slot.
TEST(LiveEncoder, PipedKindHandsTheCapturesPicturesOverAsTheyAre) {
  const fs::path dir = temp_dir("piped");
  const fs::path fake = dir / "ffmpeg";
  std::ofstream(fake) << "#!/bin/bash\nout=\"${@: -1}\"\nexec cat > \"${out#file:}.mkv\"\n";
  fs::permissions(fake, fs::perms::owner_all);
  auto enc = LiveEncoder::spawn(
      fake, {dir / "capture.rec.mp4", 8, 4, 60, 16'000'000, EncoderKind::H264Nvenc, false, {}});
  ASSERT_TRUE(enc) << enc.error().full();
  EXPECT_FALSE(enc->in_process());
  std::vector<uint8_t> picture(8 * 4 * 3 / 2);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(16 + 3 * i);
  ASSERT_TRUE(enc->send_i420(0, picture));
  ASSERT_TRUE(enc->pump(qpc_now() + 5'000'000'000ull).value());
  ASSERT_TRUE(enc->repeat(3 * kFrameInterval));
  ASSERT_TRUE(enc->pump(qpc_now() + 5'000'000'000ull).value());
  EXPECT_FALSE(
      enc->send_i420(4 * kFrameInterval, std::vector<uint8_t>(picture.size() - 1)));  // one byte short
  auto frames = enc->finish();
  ASSERT_TRUE(frames) << frames.error().full();
  EXPECT_EQ(*frames, 2u);

  const fs::path kept = dir / "capture.rec.mp4.mkv";
  const auto stamps = column(ffprobe({"-show_entries", "frame=pts_time", "-of", "csv=p=0", kept.string()}));
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_NEAR(stamps[1] - stamps[0], 3.0 / 60, 0.0006);
  process::SpawnOptions o;
  o.argv = {kFfmpeg, "-v", "error", "-i", kept.string(), "-fps_mode", "passthrough", "-f", "rawvideo", "-"};
  o.out = process::Stdio::Pipe;
  auto raw = process::run(o);
  ASSERT_TRUE(raw);
  const std::string sent(picture.begin(), picture.end());
  EXPECT_EQ(raw->out, sent + sent);
}

TEST(LiveEncoder, RefusesTinyFramesAndAMissingProgram) {
  auto tiny =
      LiveEncoder::spawn(kFfmpeg, {"/tmp/x.mp4", 1, 48, 60, 16'000'000, EncoderKind::Libx264, false, {}});
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().message(), "画面尺寸过小：1x48");
  // The piped kind runs ffmpeg (libx264 needs none).
  auto missing = LiveEncoder::spawn("/no/such/ffmpeg",
                                    {"/tmp/x.mp4", 4, 4, 60, 16'000'000, EncoderKind::H264Nvenc, false, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "启动 ffmpeg 失败：/no/such/ffmpeg");
  ASSERT_NE(missing.error().cause(), nullptr);
}

}  // namespace
}  // namespace morvix::capture
