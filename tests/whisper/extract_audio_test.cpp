/*
 * Runs extract_audio on small media files generated by ffmpeg, then checks either the samples of
 * the WAV it writes or the text of the error it returns. make_media builds the input in the
 * scratch folder; mono_16k_samples parses the output, and peak tells sound from silence. The last
 * test replaces ffmpeg with a shell script to reach outcomes such as a missing or header-only
 * file. The other tests need a working ffmpeg command.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "morvix/process.h"
#include "morvix/whisper/recogniser.h"
#include "whisper_helpers.h"

namespace morvix::whisper {
namespace {

namespace fs = std::filesystem;

// Joins n bytes lowest first: 80 3E 00 00 gives 0x3E80, or 16000. The cast to unsigned char keeps
// a byte such as 0x80 from spreading its sign into the higher bits. n must not exceed 4, the width
// of the result.
uint32_t le(const std::string& b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}

class ExtractAudio : public testing::ScratchDir {
 protected:
  // One second of test picture with the given lavfi audio sources as separate streams.
  fs::path make_media(const std::string& name, const std::vector<std::string>& audio) {
    const fs::path out = dir_ / name;
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel",
                                     "error",  "-y",           "-f",
                                     "lavfi",  "-i",           "testsrc2=size=64x48:rate=10:d=1"};
    // Each source string must already carry an option, because ":d=1" is appended as a further
    // one: "sine=frequency=660" becomes "sine=frequency=660:d=1".
    for (const auto& a : audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", a + ":d=1"});
    argv.insert(argv.end(), {"-map", "0:v"});
    // Explicit maps are needed because ffmpeg would otherwise pick a single audio stream by
    // itself. The picture is input 0, so audio source i is input i + 1.
    for (size_t i = 0; i < audio.size(); ++i) argv.insert(argv.end(), {"-map", std::to_string(i + 1) + ":a"});
    argv.insert(argv.end(), {"-c:v", "mpeg4", "-c:a", "aac", out.string()});
    auto r = process::run({.argv = argv, .err = process::Stdio::Pipe});
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().full());
    return out;
  }

  // The WAV written at `path`: mono, 16 kHz, 16-bit, about a second long; answers its samples.
  std::vector<int16_t> mono_16k_samples(const fs::path& path) {
    const std::string b = text_of(path);
    EXPECT_GT(b.size(), 44u);
    // EXPECT_GT does not stop the function, so this return keeps the fixed header offsets below
    // inside the string. The empty result has peak 0, which fails the caller's check too.
    if (b.size() <= 44) return {};
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le(b, 20, 2), 1u);  // PCM
    EXPECT_EQ(le(b, 22, 2), 1u);  // channels
    EXPECT_EQ(le(b, 24, 4), 16000u);
    EXPECT_EQ(le(b, 34, 2), 16u);
    // Searched for rather than taken at a fixed offset, since a WAV may hold other chunks between
    // the format and the samples.
    const size_t data = b.find("data");
    EXPECT_NE(data, std::string::npos);
    if (data == std::string::npos) return {};
    // The size the chunk declares is capped by the bytes really present, which keeps the copy
    // below within the string.
    const uint32_t bytes = std::min<uint32_t>(le(b, data + 4, 4), b.size() - data - 8);
    std::vector<int16_t> s(bytes / 2);
    std::memcpy(s.data(), b.data() + data + 8, s.size() * 2);
    EXPECT_NEAR(static_cast<double>(s.size()), 16000.0, 1600.0);
    return s;
  }
  static int peak(const std::vector<int16_t>& s) {
    int p = 0;
    // Widened to int first, so that -32768 has a positive counterpart.
    for (int16_t v : s) p = std::max(p, std::abs(int{v}));
    return p;
  }
};

TEST_F(ExtractAudio, OneStreamBecomesMono16k) {
  const fs::path src = make_media("capture.mp4", {"sine=frequency=440:sample_rate=48000"});
  // These 11 bytes would fail the header size check if they were left in place.
  const fs::path wav = file("capture.transcribe.wav", "stale bytes");  // replaced
  auto r = extract_audio("ffmpeg", src, wav);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_GT(peak(mono_16k_samples(wav)), 1000);
}

TEST_F(ExtractAudio, EveryStreamIsMixedIn) {
  // Only the second stream carries sound: taking the first alone would give silence.
  const fs::path src = make_media("capture.mp4", {"anullsrc=r=48000:cl=stereo", "sine=frequency=660"});
  const fs::path wav = dir_ / "capture.transcribe.wav";
  auto r = extract_audio("ffmpeg", src, wav);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_GT(peak(mono_16k_samples(wav)), 1000);
}

TEST_F(ExtractAudio, TakeWithoutSoundIsRefusedBeforeExtracting) {
  const fs::path src = make_media("capture.mp4", {});
  const fs::path wav = dir_ / "capture.transcribe.wav";
  // The second program cannot be started, yet the same message is expected: a probe that finds no
  // audio stream ends the call, whatever the reason.
  for (const fs::path& ffmpeg : {fs::path("ffmpeg"), dir_ / "no-such-ffmpeg"}) {
    auto r = extract_audio(ffmpeg, src, wav);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "这条录制没有音轨，无法转写（录制时需开启麦克风或系统声）");
    EXPECT_FALSE(fs::exists(wav));
  }
}

TEST_F(ExtractAudio, FfmpegErrorTextIsTheMessage) {
  const fs::path src = make_media("capture.mp4", {"sine=frequency=440"});
  // The source has sound, so the probe passes and it is the extraction that fails, on a folder
  // that does not exist.
  auto r = extract_audio("ffmpeg", src, dir_ / "missing-folder" / "capture.transcribe.wav");
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  EXPECT_TRUE(m.starts_with("抽取音频失败：")) << m;
  EXPECT_GT(m.size(), std::string("抽取音频失败：").size()) << m;
  EXPECT_FALSE(m.ends_with("\n"));
}

// A stand-in ffmpeg for the paths real ffmpeg does not take on request: it describes one audio
// stream when probed ("-f mov -i" and a file), and runs `extraction` otherwise, with $out the last argument.
TEST_F(ExtractAudio, ScriptedFfmpegOutcomes) {
  struct Case {
    std::string name, extraction, message;  // message empty: success
  };
  // The last two sizes mark the boundary: 44 bytes count as no output, 45 as success, even though
  // all of them are zero. An empty extraction makes the script delete itself while being probed,
  // so the second launch fails.
  const Case cases[] = {
      {"silent failure", "exit 1", "抽取音频失败："},
      {"error text", "printf '\\n  Invalid data found \\n\\n' >&2; exit 1",
       "抽取音频失败：Invalid data found"},
      {"no file", "exit 0", "抽取音频失败：产物缺失"},
      {"header only", "head -c 44 /dev/zero > \"$out\"; exit 0", "抽取音频失败：产物缺失"},
      {"one sample byte", "head -c 45 /dev/zero > \"$out\"; exit 0", ""},
      {"gone after probing", "", "抽取音频失败：无法启动 ffmpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path wav = dir_ / "capture.transcribe.wav";
    fs::remove(wav);
    const std::string on_probe = c.extraction.empty() ? "rm \"$0\"; " : "";
    const fs::path ffmpeg = script(
        "ffmpeg", "if [ $# -eq 4 ]; then " + on_probe +
                      "printf '  Stream #0:0[0x1](und): Audio: aac (LC), 48000 Hz, mono\\n' >&2; exit 1; fi\n"
                      "for out; do :; done\nprintf '%s\\n' \"$@\" > \"$0.args\"\n" +
                      c.extraction);
    auto r = extract_audio(ffmpeg, dir_ / "capture.mp4", wav);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().full();
      // A single stream is taken as it is: no filter, no mapping.
      EXPECT_EQ(text_of(dir_ / "ffmpeg.args"),
                "-y\n-v\nerror\n-f\nmov\n-i\n" + (dir_ / "capture.mp4").string() +
                    "\n-vn\n-ac\n1\n-ar\n16000\n-c:a\npcm_s16le\n" + wav.string() + "\n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
      // Only the launch that failed has an underlying error to carry; an exit code or a missing
      // output has none.
      EXPECT_EQ(r.error().cause() != nullptr, c.extraction.empty());
    }
  }
}

}  // namespace
}  // namespace morvix::whisper
