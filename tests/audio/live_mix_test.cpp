#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "audio_helpers.h"
#include "morvix/audio.h"
#include "morvix/common/text.h"
#include "scripts.h"

namespace morvix::audio {
namespace {

using morvix::testing::ffmpeg;
using morvix::testing::fresh_dir;
using morvix::testing::run_tool;

constexpr double kVideoSeconds = 5.0;
constexpr double kChunkSeconds = 0.02;

// One source as its capture writes it: our WAV writer, a tone in packets of 20 ms.
struct GrowingWav {
  std::filesystem::path path;
  uint32_t rate;
  uint16_t channels;
  double hz;
  WavFile wav;
  uint64_t frames = 0;

  void open() {
    auto w = create_wav(path, rate, channels);
    ASSERT_TRUE(w) << w.error().full();
    wav = std::move(*w);
  }
  // Appends the packets up to `seconds` of sound.
  void grow_to(double seconds) {
    const auto until = static_cast<uint64_t>(seconds * rate);
    std::vector<uint8_t> bytes;
    for (; frames < until; ++frames) {
      const auto v =
          static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(frames) / rate));
      for (uint16_t c = 0; c < channels; ++c) {
        bytes.push_back(static_cast<uint8_t>(v & 0xff));
        bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
      }
    }
    ASSERT_TRUE(append_samples(wav, bytes));
  }
};

// The raw 16-bit samples of audio stream `stream` of `file`, as ffmpeg decodes them.
std::string decoded(const std::filesystem::path& file, int stream) {
  auto out = run_tool({ffmpeg(), "-v", "error", "-i", file.string(), "-map", "0:a:" + std::to_string(stream),
                       "-f", "s16le", "-"});
  EXPECT_TRUE(out.status.success()) << out.err;
  return out.out;
}

double tone_in(const std::string& pcm, double from, double to, double hz) {
  // Stereo 48 kHz: the first channel.
  std::vector<double> x;
  const auto a = static_cast<size_t>(std::max(from, 0.0) * 48000), b = static_cast<size_t>(to * 48000);
  for (size_t i = a; i < b && 4 * i + 2 <= pcm.size(); ++i) {
    int16_t v;
    std::memcpy(&v, pcm.data() + 4 * i, 2);
    x.push_back(v / 32768.0);
  }
  return morvix::testing::tone_power(x, hz, 48000);
}

int audio_streams(const std::filesystem::path& file) {
  auto out = run_tool({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=index",
                       "-of", "csv=p=0", file.string()});
  return static_cast<int>(split_lines(out.out).size());
}

// What real machines give: either source or both, at 44.1 or 48 kHz, a mono or stereo microphone,
// sound that starts before the first picture (cut) or after it (delayed).
struct ParityCase {
  const char* sources;  // "sys", "mic" or "both"
  uint32_t rate;
  uint16_t mic_channels;
  double start;
};

std::vector<ParityCase> parity_cases() {
  std::vector<ParityCase> out;
  for (const char* sources : {"sys", "mic", "both"})
    for (uint32_t rate : {44100u, 48000u})
      for (uint16_t ch : {uint16_t{1}, uint16_t{2}})
        for (double start : {-0.3, 0.4}) out.push_back({sources, rate, ch, start});
  return out;
}

class LiveParity : public ::testing::TestWithParam<ParityCase> {};

// The mix made while the sound is still being written ends as the mix after the take would:
// the same decoded sound in every stream, the tones where they belong, the picture's length.
TEST_P(LiveParity, TheMixDuringTheTakeDecodesAsTheMixAfterIt) {
  const auto [sources, rate, mic_channels, start] = GetParam();
  const bool with_sys = sources[0] != 'm', with_mic = sources[0] != 's';
  const auto dir = fresh_dir("lm");
  const auto video = dir / "capture.rec.mp4";
  auto made = run_tool({ffmpeg(), "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=60:duration=" + fixed3(kVideoSeconds), "-c:v", "libx264",
                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags",
                        "frag_keyframe+empty_moov+default_base_moof", video.string()});
  ASSERT_TRUE(made.status.success()) << made.err;

  std::vector<GrowingWav> wavs;
  std::vector<AudioSegment> sys, mic;
  // The system sound at the machine's rate in stereo; the microphone at the other rate beside it.
  if (with_sys) wavs.push_back({dir / "capture.sys0.wav", rate, 2, 440, {}});
  if (with_mic)
    wavs.push_back({dir / "capture.mic0.wav", with_sys ? 92100 - rate : rate, mic_channels, 1000, {}});
  for (auto& w : wavs) {
    w.open();
    if (HasFatalFailure()) return;
    // The sound runs until a little past the picture, as the captures stop after the encoder.
    (w.hz == 440 ? sys : mic).push_back({w.path, start, kVideoSeconds - start});
  }
  // The first packets are in before the mix starts, as the recording waits for them.
  for (auto& w : wavs) w.grow_to(kChunkSeconds);
  auto live = LiveMix::start(ffmpeg(), sys, mic, dir / "capture.mp4");
  ASSERT_TRUE(live) << live.error().full();
  const double sound_seconds = kVideoSeconds - start + 0.3;
  for (double t = kChunkSeconds; t < sound_seconds; t += kChunkSeconds) {
    for (auto& w : wavs) w.grow_to(t);
    (*live)->advance(static_cast<uint64_t>(std::clamp(t + start, 0.0, kVideoSeconds) * 1e9));
  }
  // The encoders have worked while the sound came, a second behind the picture at most (the
  // loudness chain holds three seconds back).
  const uint64_t due = with_sys ? 48000 : static_cast<uint64_t>((kVideoSeconds - 1.0) * 48000);
  while ((*live)->handed_frames() < due) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto& w : wavs) ASSERT_TRUE(finalize_wav(std::move(w.wav)));

  const auto during = dir / "during.mp4", after = dir / "after.mp4";
  auto finished = (*live)->finish(sys, mic, video, during);
  ASSERT_TRUE(finished) << finished.error().full();
  live->reset();
  for (int n : {0, 1}) EXPECT_FALSE(std::filesystem::exists(live_stream_path(dir / "capture.mp4", n))) << n;
  auto mixed = mix_tracks(sys, mic, ffmpeg(), video, after);
  ASSERT_TRUE(mixed) << mixed.error().full();

  const int streams = with_mic ? 2 : 1;
  ASSERT_EQ(audio_streams(during), streams);
  ASSERT_EQ(audio_streams(after), streams);
  for (int s = 0; s < streams; ++s) {
    SCOPED_TRACE("stream " + std::to_string(s));
    const std::string a = decoded(during, s), b = decoded(after, s);
    EXPECT_NEAR(static_cast<double>(a.size()) / (48000 * 4), kVideoSeconds, 0.05);
    EXPECT_TRUE(a == b) << "decoded sizes " << a.size() << " and " << b.size();
    const double on = std::max(start, 0.0) + 0.1;
    if (s == 0 && with_sys) {
      EXPECT_GT(tone_in(a, on, kVideoSeconds - 0.1, 440), 1e-4);
    } else {
      EXPECT_LT(tone_in(a, 0, kVideoSeconds, 440), 1e-6);
    }
    if (with_mic) {
      EXPECT_GT(tone_in(a, on, kVideoSeconds - 0.1, 1000), 1e-4);
    }
    if (start > 0) {
      EXPECT_LT(tone_in(a, 0, start - 0.1, with_sys && s == 0 ? 440 : 1000), 1e-6);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, LiveParity, ::testing::ValuesIn(parity_cases()),
                         [](const ::testing::TestParamInfo<ParityCase>& info) {
                           const ParityCase& c = info.param;
                           return std::string(c.sources) + "_" + std::to_string(c.rate) + "Hz_mic" +
                                  std::to_string(c.mic_channels) + "ch_" + (c.start < 0 ? "early" : "late");
                         });

// A live mix is only finished with the sound it was started on: other segments, or sound that
// the picture does not reach, leave the take to the mix after it.
TEST(LiveMixRefuses, SoundOtherThanItWasStartedOn) {
  const auto dir = fresh_dir("lr");
  const auto video = dir / "capture.rec.mp4";
  auto made =
      run_tool({ffmpeg(), "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=60:duration=1",
                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video.string()});
  ASSERT_TRUE(made.status.success()) << made.err;
  morvix::testing::sine_wav(dir / "capture.sys0.wav", 1.5, 440);
  morvix::testing::sine_wav(dir / "capture.sys1.wav", 0.5, 440);
  const std::vector<AudioSegment> started{{dir / "capture.sys0.wav", 0.1, 0.9}};
  struct Case {
    const char* name;
    std::vector<AudioSegment> at_stop;
  };
  const Case cases[] = {
      {"moved", {{dir / "capture.sys0.wav", 0.2, 0.8}}},
      {"another segment", {{dir / "capture.sys0.wav", 0.1, 0.5}, {dir / "capture.sys1.wav", 0.6, 0.4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto live = LiveMix::start(ffmpeg(), started, {}, dir / "capture.mp4");
    ASSERT_TRUE(live) << live.error().full();
    auto r = (*live)->finish(c.at_stop, {}, video, dir / "out.mp4");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "边录边混失败：录到的声音与开始混音时不同");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
  }
}

}  // namespace
}  // namespace morvix::audio
