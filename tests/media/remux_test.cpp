#include "morvix/media/remux.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/media/partial_file.h"
#include "morvix/media/probe.h"
#include "morvix/process.h"
#include "run_tool.h"
#include "scripts.h"
#include "temp_dir.h"

namespace morvix::media {
namespace {

namespace fs = std::filesystem;

using ::morvix::testing::kFfmpeg;

TEST(RemuxArgv, ExactListsAndSafePaths) {
  EXPECT_EQ(remux_argv("/t/capture.rec.mp4", "/t/capture.video.mp4"),
            (std::vector<std::string>{"-y", "-v", "error", "-f", "mov", "-i", "/t/capture.rec.mp4", "-c",
                                      "copy", "-movflags", "+faststart", "/t/capture.video.mp4"}));
  // Relative names that ffmpeg would take for a protocol or an option stay files.
  EXPECT_EQ(remux_argv("http:in.mp4", "-out.mp4"),
            (std::vector<std::string>{"-y", "-v", "error", "-f", "mov", "-i", "./http:in.mp4", "-c", "copy",
                                      "-movflags", "+faststart", "./-out.mp4"}));
  EXPECT_EQ(audio_probe_argv("/t/capture.mp4"),
            (std::vector<std::string>{"-f", "mov", "-i", "/t/capture.mp4"}));
}

TEST(AudioStreamLines, OnlyStreamLinesCount) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"", 0},
      {"  Stream #0:0[0x1](und): Video: h264 (High), yuv420p, 64x48\n", 0},
      {"  Stream #0:1[0x2](und): Audio: aac (LC), 48000 Hz, stereo\n"
       "  Stream #0:2[0x3](und): Audio: aac (LC), 48000 Hz, mono\n",
       2},
      // The same text with CRLF endings and without a final line feed.
      {"  Stream #0:1[0x2](und): Audio: aac (LC), 48000 Hz, stereo\r\n"
       "  Stream #0:2[0x3](und): Audio: aac (LC), 48000 Hz, mono",
       2},
      // A title, a path and a handler name that say "Audio:" are not streams.
      {"Input #0, mov,mp4, from '/takes/Audio: demo.mp4':\n"
       "    title           : Audio: narration\n"
       "  Stream #0:1(eng): Audio: aac (LC), 44100 Hz, stereo (default)\n"
       "      handler_name    : Audio: SoundHandler\n",
       1},
      // One stream line counts once, however often it says "Audio:".
      {"  Stream #0:1: Audio: pcm_s16le, Audio: again\n", 1},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(parse_description(text).audio_streams, n) << text;
}

class RemuxRun : public ::testing::Test {
 protected:
  // Makes a one-second file with lavfi: a test picture and `audio` sine streams.
  fs::path make_media(const std::string& name, int audio, const std::vector<std::string>& extra = {}) {
    const fs::path out = dir_ / name;
    std::vector<std::string> argv = {kFfmpeg, "-hide_banner", "-loglevel",
                                     "error", "-y",           "-f",
                                     "lavfi", "-i",           "testsrc2=size=64x48:rate=30:d=1"};
    for (int i = 0; i < audio; ++i) {
      argv.insert(argv.end(),
                  {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(440 + 110 * i) + ":d=1"});
    }
    argv.insert(argv.end(), {"-map", "0:v"});
    for (int i = 0; i < audio; ++i) argv.insert(argv.end(), {"-map", std::to_string(i + 1) + ":a"});
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(out.string());
    auto r = process::run({.argv = argv, .err = process::Stdio::Pipe});
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().full());
    return out;
  }

  std::string script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    morvix::testing::write_executable(p, "#!/bin/sh\n" + body + "\n");
    return p.string();
  }

  // The top-level MP4 box types in file order.
  static std::vector<std::string> top_boxes(const fs::path& file) {
    auto bytes = read_file(file);
    std::vector<std::string> out;
    if (!bytes) return out;
    size_t pos = 0;
    while (pos + 8 <= bytes->size()) {
      const auto* b = reinterpret_cast<const unsigned char*>(bytes->data() + pos);
      uint64_t size = (uint64_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
      out.emplace_back(bytes->data() + pos + 4, 4);
      if (size == 1 && pos + 16 <= bytes->size()) {
        size = 0;
        for (int i = 8; i < 16; ++i) size = (size << 8) | b[i];
      }
      if (size < 8) break;
      pos += size;
    }
    return out;
  }

  morvix::testing::TempDir tmp_{"remux"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(RemuxRun, FragmentedToFastStartReplacingTheOutput) {
  const fs::path frag = make_media("capture.rec.mp4", 1, {"-movflags", "+frag_keyframe+empty_moov"});
  const auto in_boxes = top_boxes(frag);
  ASSERT_NE(std::find(in_boxes.begin(), in_boxes.end(), "moof"), in_boxes.end());

  const fs::path out = dir_ / "capture.video.mp4";
  ASSERT_TRUE(write_file_atomic(out, "an older file that must go"));
  auto r = remux_copy(kFfmpeg, frag, out);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(fs::exists(frag));  // the input is the caller's to delete
  EXPECT_FALSE(fs::exists(partial_path(out)));
  EXPECT_EQ(partial_path("/t/capture.video.mp4"), fs::path("/t/.capture.video.part.mp4"));

  const auto boxes = top_boxes(out);
  const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  EXPECT_LT(moov, mdat);
  EXPECT_EQ(std::find(boxes.begin(), boxes.end(), "moof"), boxes.end());
  EXPECT_EQ(count_audio_streams(kFfmpeg, out), 1u);
}

TEST_F(RemuxRun, FailuresCarryFfmpegTextOrTheProgramPath) {
  const fs::path garbage = dir_ / "garbage.mp4";
  ASSERT_TRUE(write_file_atomic(garbage, std::string(5000, 'g')));
  // An earlier good file at the output survives a failed run, and no half file is left beside it.
  const fs::path out = dir_ / "out.mp4";
  ASSERT_TRUE(write_file_atomic(out, "the earlier export"));
  auto r = remux_copy(kFfmpeg, garbage, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(out).value_or(""), "the earlier export");
  EXPECT_FALSE(fs::exists(partial_path(out)));
  const std::string& msg = r.error().message();
  const std::string prefix = "重封装失败：";
  ASSERT_TRUE(msg.starts_with(prefix)) << msg;
  const std::string text = msg.substr(prefix.size());
  EXPECT_NE(text.find("garbage.mp4"), std::string::npos) << msg;
  EXPECT_EQ(std::string(trim_unicode(text)), text);  // trimmed at both ends
  EXPECT_FALSE(text.empty());

  auto missing = remux_copy("/no/such", garbage, dir_ / "out.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "重封装失败：无法启动 /no/such");
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory");
}

// What a player reads of a file: each stream's description and each packet's stream, stamps,
// duration, size and flags, in file order.
std::string packets_of(const fs::path& file) {
  auto r = morvix::testing::run_piped({morvix::testing::kFfprobe, "-v", "error", "-show_entries",
                                       "stream=index,codec_name,width,height,time_base,sample_rate,channels,"
                                       "extradata_size:packet=stream_index,"
                                       "pts,dts,duration,size,flags",
                                       "-of", "compact", file.string()});
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().full());
  return r ? r->out : "";
}

TEST_F(RemuxRun, InProcessCopyIsFfmpegsCopy) {
  // A take's fragmented picture with slots left out (a loaded machine), and one with sound.
  const fs::path gaps = make_media("gaps.rec.mp4", 0,
                                   {"-vf", "select='not(between(n,10,14))'", "-fps_mode", "passthrough",
                                    "-movflags", "+frag_keyframe+empty_moov+default_base_moof"});
  const fs::path sound = make_media("sound.rec.mp4", 2, {"-movflags", "+frag_keyframe+empty_moov"});
  for (const fs::path& in : {gaps, sound}) {
    const fs::path theirs = dir_ / ("ffmpeg-" + in.filename().string());
    const fs::path ours = dir_ / ("here-" + in.filename().string());
    ASSERT_TRUE(write_file_atomic(ours, "an older file that must go"));
    // ffmpeg keeps one audio stream of its own choice unless told to keep each.
    auto copied = morvix::testing::run_piped({kFfmpeg, "-v", "error", "-f", "mov", "-i", in.string(), "-map",
                                              "0:v", "-map", "0:a?", "-c", "copy", "-movflags", "+faststart",
                                              theirs.string()});
    ASSERT_TRUE(copied && copied->status.success()) << (copied ? copied->err : copied.error().full());
    auto r = remux_copy_in_process(in, ours);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(fs::exists(in));
    EXPECT_FALSE(fs::exists(partial_path(ours)));
    const std::string expected = packets_of(theirs);
    EXPECT_NE(expected.find("packet|"), std::string::npos);
    EXPECT_EQ(packets_of(ours), expected) << in;
    const auto boxes = top_boxes(ours);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    ASSERT_NE(moov, boxes.end());
    EXPECT_LT(moov, std::find(boxes.begin(), boxes.end(), "mdat"));
    EXPECT_EQ(std::find(boxes.begin(), boxes.end(), "moof"), boxes.end());
  }

  // A file that is no MP4 fails with the input's name and keeps the earlier output; a missing one
  // says what the file check says.
  const fs::path garbage = dir_ / "garbage.mp4";
  ASSERT_TRUE(write_file_atomic(garbage, std::string(5000, 'g')));
  const fs::path out = dir_ / "out.mp4";
  ASSERT_TRUE(write_file_atomic(out, "the earlier take"));
  auto bad = remux_copy_in_process(garbage, out);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("重封装失败：" + garbage.string() + ": "))
      << bad.error().message();
  EXPECT_EQ(read_file(out).value_or(""), "the earlier take");
  EXPECT_FALSE(fs::exists(partial_path(out)));
  auto missing = remux_copy_in_process(dir_ / "none.mp4", out);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("重封装失败：")) << missing.error().message();
  EXPECT_EQ(read_file(out).value_or(""), "the earlier take");
}

TEST_F(RemuxRun, AudioStreamCounts) {
  EXPECT_EQ(count_audio_streams(kFfmpeg, make_media("none.mp4", 0)), 0u);
  EXPECT_EQ(count_audio_streams(kFfmpeg, make_media("one.mp4", 1)), 1u);
  EXPECT_EQ(count_audio_streams(kFfmpeg, make_media("two.mp4", 2)), 2u);
  // Titles of the file and of a stream, and the file's own name, all say "Audio:".
  const fs::path titled = make_media(
      "Audio: take.mp4", 2, {"-metadata", "title=Audio: narration", "-metadata:s:a:0", "title=Audio: mixed"});
  EXPECT_EQ(count_audio_streams(kFfmpeg, titled), 2u);

  EXPECT_EQ(count_audio_streams(kFfmpeg, dir_ / "missing.mp4"), 0u);
  EXPECT_EQ(count_audio_streams("/no/such", titled), 0u);
}

TEST_F(RemuxRun, AudioCountGivesUpOnAHungProbe) {
  // Says it has an audio stream, then never ends: the bound wins and the answer is 0.
  const auto fake = script("ffmpeg", "echo '  Stream #0:1: Audio: aac, 48000 Hz' >&2\nexec sleep 30");
  EXPECT_EQ(count_audio_streams(fake, dir_ / "x.mp4", std::chrono::milliseconds(300)), 0u);
}

}  // namespace
}  // namespace morvix::media
