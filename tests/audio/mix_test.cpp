/*
 * Runs mix_tracks with real ffmpeg on a generated 2 s video and sine tones, then checks what came
 * out. ffprobe gives the streams and their lengths, while decoding the result and measuring the
 * power of a tone within a time window shows whether each sound lies where its segment does. The
 * fixture makes a new video before each test, and most successful mixes go through one helper that
 * checks the video survived. The failing runs compare error messages, one group of them with a
 * shell script standing in for ffmpeg that spoils the output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio_helpers.h"
#include "morvix/audio.h"
#include "morvix/common/text.h"
#include "morvix/process.h"
#include "scripts.h"

namespace morvix::audio {
namespace {

using morvix::testing::ffmpeg;
using morvix::testing::fresh_dir;
using morvix::testing::run_tool;
using morvix::testing::sine_wav;
using morvix::testing::write_pcm_wav;

// One row of ffprobe's output. Rate and channels stay as printed and are filled for audio only; a
// row with too few fields leaves the duration at 0, which then fails the length checks.
struct Stream {
  std::string type;
  std::string sample_rate;
  std::string channels;
  double duration = 0;
};

// ffprobe prints the fields in its own order and leaves out those a stream does not have, so an
// audio row reads like "audio,48000,2,2.000000" and a video row like "video,2.000000". No output
// gives an empty list, which the callers notice by the count.
std::vector<Stream> probe(const std::filesystem::path& file) {
  auto out = run_tool({"ffprobe", "-v", "error", "-show_entries",
                       "stream=codec_type,sample_rate,channels,duration", "-of", "csv=p=0", file.string()});
  std::vector<Stream> streams;
  for (std::string_view line : split_lines(out.out)) {
    std::vector<std::string> f;
    size_t at = 0;
    // Runs at least once, so even a line without a comma yields one field and f[0] exists. Empty
    // fields are kept, otherwise the later ones would move to a wrong index.
    while (true) {
      const size_t comma = line.find(',', at);
      f.emplace_back(line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    Stream s;
    s.type = f[0];
    if (s.type == "audio" && f.size() >= 4) {
      s.sample_rate = f[1];
      s.channels = f[2];
      s.duration = std::atof(f[3].c_str());
    } else if (f.size() >= 2) {
      // A video row has no rate or channels, so the duration is found as the last field and not at
      // index 3.
      s.duration = std::atof(f.back().c_str());
    }
    streams.push_back(s);
  }
  return streams;
}

// googletest builds a new fixture for each test, so the paths and the video are set up again every
// time.
class MixTracks : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("m");
    video_ = dir_ / "capture.video.mp4";
    // The 2 s made here are the length the tests measure against; segments are chosen to end at
    // 2.0 on this time line.
    auto out = run_tool({ffmpeg(), "-v", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc=size=160x120:rate=60:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                         "-pix_fmt", "yuv420p", video_.string()});
    // A failed ASSERT in SetUp keeps the test body from running, so no test works on a missing
    // video.
    ASSERT_TRUE(out.status.success()) << out.err;
    output_ = dir_ / "capture.mp4";
  }
  // Mixes into a fresh output_ and checks that the whole 2 s video came through beside
  // `audio_streams` sound streams; the streams, or none when their count is wrong.
  std::vector<Stream> mix_keeping_video(const std::vector<AudioSegment>& sys,
                                        const std::vector<AudioSegment>& mic, size_t audio_streams) {
    // A file left by an earlier case must not pass for the result of this one.
    std::filesystem::remove(output_);
    auto r = mix_tracks(sys, mic, ffmpeg(), video_, output_);
    // The text after << is evaluated only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(r) << r.error().full();
    auto streams = probe(output_);
    EXPECT_EQ(streams.size(), 1 + audio_streams);
    // The wrong count is already reported. The empty list makes the callers' loops from index 1 do
    // nothing and spares them reading streams that are not there.
    if (streams.size() != 1 + audio_streams) return {};
    EXPECT_EQ(streams[0].type, "video");
    // 0.05 s is three pictures at 60 a second.
    EXPECT_NEAR(streams[0].duration, 2.0, 0.05);
    return streams;
  }
  std::filesystem::path dir_, video_, output_;
};

// A microphone alone still gives two sound streams, since it goes into the mix and is also kept by
// itself.
TEST_F(MixTracks, StreamsOfEachCombinationOfSources) {
  const auto sys = dir_ / "capture.sys0.wav";
  const auto mic = dir_ / "capture.mic0.wav";
  sine_wav(sys, 2.0, 440);
  // Another rate and a single channel, so the mix has to convert before it can join the two
  // sources.
  sine_wav(mic, 2.0, 1000, 44100, 1);
  struct Case {
    const char* name;
    std::vector<AudioSegment> sys, mic;
    size_t audio_streams;
  } cases[] = {
      {"both", {{sys, -0.1, 2.1}}, {{mic, 0.05, 1.95}}, 2},
      {"system sound only", {{sys, 0.0, 2.0}}, {}, 1},
      {"microphone only", {}, {{mic, 0.0, 2.0}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto streams = mix_keeping_video(c.sys, c.mic, c.audio_streams);
    for (size_t i = 1; i < streams.size(); ++i) {
      EXPECT_EQ(streams[i].type, "audio");
      EXPECT_NEAR(streams[i].duration, 2.0, 0.1);
    }
    // The size is checked because the list is empty after a wrong count.
    if (!c.sys.empty() && streams.size() > 1) {
      // The mixed stream is 48 kHz stereo whatever its sources were.
      EXPECT_EQ(streams[1].sample_rate, "48000");
      EXPECT_EQ(streams[1].channels, "2");
    }
  }
}

// The files hold 0.5 s or nothing while their segments claim up to 2 s. The output ends with its
// shortest stream, so without padding or generated silence the video would be cut down to the
// length of the sound.
TEST_F(MixTracks, ShortOrEmptySoundKeepsTheWholeVideo) {
  const auto short_wav = dir_ / "capture.sys0.wav";
  const auto empty_wav = dir_ / "capture.mic0.wav";
  sine_wav(short_wav, 0.5, 440);
  write_pcm_wav(empty_wav, 48000, 2, {});
  struct Case {
    const char* name;
    std::vector<AudioSegment> sys, mic;
    size_t audio_streams;
  } cases[] = {
      {"short system sound", {{short_wav, 0.0, 2.0}}, {}, 1},
      {"short microphone", {}, {{short_wav, 0.3, 1.7}}, 2},
      {"lone empty segment", {{empty_wav, 0.0, 2.0}}, {}, 1},
      {"empty microphone beside short system sound", {{short_wav, 0.0, 2.0}}, {{empty_wav, 0.0, 2.0}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto streams = mix_keeping_video(c.sys, c.mic, c.audio_streams);
    for (size_t i = 1; i < streams.size(); ++i) EXPECT_NEAR(streams[i].duration, 2.0, 0.15);
  }
}

// Three failures at different stages: nothing to mix, ffmpeg running but failing, and ffmpeg not
// starting at all. Each has its own message.
TEST_F(MixTracks, Failures) {
  auto none = mix_tracks({}, {}, ffmpeg(), video_, output_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "没有可混入的音频");

  // The path is never written, so ffmpeg itself fails on it, and its complaint naming the file has
  // to reach the message.
  const std::vector<AudioSegment> missing = {{dir_ / "capture.sys0.wav", 0.0, 2.0}};
  auto r = mix_tracks(missing, {}, ffmpeg(), video_, output_);
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  ASSERT_TRUE(m.starts_with("混音失败：")) << m;
  EXPECT_NE(m.find("capture.sys0.wav"), std::string::npos) << m;
  EXPECT_EQ(std::string(trim_unicode(m)), m);  // ffmpeg's text trimmed
  // The prefix alone would tell nothing; something from ffmpeg has to follow it.
  EXPECT_GT(m.size(), std::string("混音失败：").size());

  auto no_program = mix_tracks(missing, {}, dir_ / "no-ffmpeg", video_, output_);
  ASSERT_FALSE(no_program);
  EXPECT_EQ(no_program.error().message(), "启动混音失败");
  // The message only says that the start failed, so the underlying reason has to be kept as the
  // cause.
  ASSERT_NE(no_program.error().cause(), nullptr);
}

}  // namespace
}  // namespace morvix::audio

namespace morvix::audio {
namespace {

// An ffmpeg whose mix writes a spoiled output and exits 0 (everything else goes to the real one):
// the mix must not count as done, or the finishing would delete the only good video.
TEST_F(MixTracks, AnOutputThatLostItsVideoIsAFailure) {
  const auto sys = dir_ / "capture.sys0.wav";
  sine_wav(sys, 2.0, 440);
  struct Case {
    const char* name;
    const char* spoil;  // what the fake mix writes to the output instead
    std::string message;
  } cases[] = {
      {"video cut short",
       "-f lavfi -i testsrc=size=160x120:rate=60:duration=0.5 -c:v libx264 -preset ultrafast",
       "混音失败：输出的画面（0.500 秒）比原视频（2.000 秒）短"},
      {"no video at all", "-f lavfi -i sine=d=2 -c:a aac", "混音失败：输出中没有可读的画面"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fake = dir_ / "fake-ffmpeg";
    // The loop leaves the last argument, the output path, in `last`. The mix is recognised by
    // +faststart among its arguments, with spaces around the list so that only a whole word
    // matches. The spoiling options stand unquoted for the shell to split into words, and any
    // other call is passed on with "$@" unchanged.
    const std::string script =
        "#!/bin/sh\nfor a; do last=\"$a\"; done\n"
        "case \" $* \" in *\" +faststart \"*) exec " +
        ffmpeg() + " -v error -y " + c.spoil + " \"$last\";; esac\nexec " + ffmpeg() + " \"$@\"\n";
    morvix::testing::write_executable(fake, script);
    std::filesystem::remove(output_);
    auto r = mix_tracks(std::vector<AudioSegment>{{sys, 0.0, 2.0}}, {}, fake, video_, output_);
    ASSERT_FALSE(r);
    // Exit status 0 was not enough: the message shows that the output's picture was measured
    // against the source, 0.500 against 2.000 s.
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace morvix::audio

namespace morvix::audio {
namespace {

// The sound of one stream of `file`, mixed down to mono at 48 kHz.
std::vector<double> decoded_mono(const std::filesystem::path& file, int stream) {
  // The number counts sound streams only, so 0 is the first sound stream, whereas index 0 in the
  // list from probe is the video.
  auto out = run_tool({ffmpeg(), "-v", "error", "-i", file.string(), "-map", "0:a:" + std::to_string(stream),
                       "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
  EXPECT_TRUE(out.status.success()) << out.err;
  std::vector<double> x(out.out.size() / 2);
  for (size_t i = 0; i < x.size(); ++i) {
    int16_t v;
    // Copying the two bytes avoids reading an int16_t through a char pointer, which breaks the
    // aliasing rules and may be misaligned.
    std::memcpy(&v, out.out.data() + 2 * i, 2);
    x[i] = v / 32768.0;
  }
  return x;
}

// Times are in seconds, with `from` not after `to`. Both ends are held within the samples, so a
// window past the end shrinks or becomes empty instead of reading outside; 1.1 to 1.9 covers about
// 38400 samples.
double power_between(const std::vector<double>& x, double from, double to, double hz) {
  const auto a = std::min(x.size(), static_cast<size_t>(std::max(from, 0.0) * 48000));
  const auto b = std::min(x.size(), static_cast<size_t>(std::max(to, 0.0) * 48000));
  return morvix::testing::tone_power(std::vector<double>(x.begin() + a, x.begin() + b), hz, 48000);
}

// What real machines give: either source or both, 44.1 or 48 kHz, mono or stereo, starting before
// the first picture (cut) or after it (delayed), in one segment or two (a pause). Every take keeps
// its sound, each tone where its segment lies on the take's time line. One test a combination, so
// that they spread over the cores.
struct SoundCase {
  const char* sources;  // "system sound", "microphone" or "both"
  uint32_t rate;
  uint16_t channels;
  // Seconds on the video's time line. At -0.3 the first 0.3 s of sound is cut; at 0.4 the output
  // begins with that much silence.
  double start;
  int segments;
};

// Three choices of source and two each of rate, channels, start and segments make 48 cases. The
// names are string literals, so the pointers stay valid for as long as googletest keeps the cases.
std::vector<SoundCase> sound_cases() {
  std::vector<SoundCase> out;
  for (const char* sources : {"system sound", "microphone", "both"})
    for (uint32_t rate : {44100u, 48000u})
      for (uint16_t channels : {uint16_t{1}, uint16_t{2}})
        for (double start : {-0.3, 0.4})
          for (int segments : {1, 2}) out.push_back({sources, rate, channels, start, segments});
  return out;
}

// Takes WithParamInterface and not TestWithParam, because MixTracks already derives from
// ::testing::Test and a second such base would be ambiguous.
class MixSoundCase : public MixTracks, public ::testing::WithParamInterface<SoundCase> {};

TEST_P(MixSoundCase, EverySourceFormatStartAndPauseKeepsItsSoundInPlace) {
  struct Tone {
    double hz[2];  // of segment 0 and 1
  };
  // Four different pitches, so that a tone found in the output tells both its source and its
  // segment.
  const Tone sys_tone{{440, 660}}, mic_tone{{1000, 1500}};
  const auto [sources, rate, channels, start, segments] = GetParam();
  // Only the first letter decides: 's' rules out the microphone, 'm' the system sound, and "both"
  // neither.
  const bool with_sys = sources[0] != 'm', with_mic = sources[0] != 's';
  // Beside the system sound the microphone has the other rate and channel count.
  const bool other = with_sys && with_mic;
  auto source = [&](const char* kind, const Tone& tone, uint32_t r, uint16_t ch) {
    std::vector<AudioSegment> out;
    // A single segment runs to the end of the video; with two, the first stops at 1.0, where the
    // second starts.
    const double end0 = segments == 1 ? 2.0 : 1.0;
    const auto wav0 = dir_ / ("capture." + std::string(kind) + "0.wav");
    // The file lasts from its start to that end: -0.3 with two segments gives 1.3 s, of which 1.0
    // remains after the cut, and 0.4 gives 0.6 s.
    sine_wav(wav0, end0 - start, tone.hz[0], r, ch);
    out.push_back({wav0, start, end0 - start});
    if (segments == 2) {
      const auto wav1 = dir_ / ("capture." + std::string(kind) + "1.wav");
      sine_wav(wav1, 1.0, tone.hz[1], r, ch);
      out.push_back({wav1, 1.0, 1.0});
    }
    return out;
  };
  const auto sys = with_sys ? source("sys", sys_tone, rate, channels) : std::vector<AudioSegment>{};
  // 92100 is 44100 + 48000, so subtracting one rate gives the other; in the same way 3 - channels
  // swaps mono and stereo.
  const auto mic = with_mic ? source("mic", mic_tone, other ? 92100 - rate : rate,
                                     other ? static_cast<uint16_t>(3 - channels) : channels)
                            : std::vector<AudioSegment>{};
  const auto streams = mix_keeping_video(sys, mic, with_mic ? 2 : 1);
  for (size_t i = 1; i < streams.size(); ++i) EXPECT_NEAR(streams[i].duration, 2.0, 0.1) << i;
  if (streams.empty()) return;

  // Stream 0 is the mix, stream 1 the microphone alone.
  for (int stream = 0; stream < (with_mic ? 2 : 1); ++stream) {
    SCOPED_TRACE("stream " + std::to_string(stream));
    const auto x = decoded_mono(output_, stream);
    EXPECT_NEAR(static_cast<double>(x.size()) / 48000, 2.0, 0.1);
    // The system tone belongs in the mix only, the microphone tone in both streams. With both
    // sources, stream 1 therefore has the system tone among the unheard, which shows that the
    // separate microphone track carries none of it.
    std::vector<const Tone*> heard, unheard;
    (stream == 0 && with_sys ? heard : unheard).push_back(&sys_tone);
    (with_mic ? heard : unheard).push_back(&mic_tone);
    // The windows keep 0.1 s away from each edge, where the lossy codec may smear a tone. A start
    // of 0.4 with two segments is measured from 0.5 to 0.9, a start of -0.3 from 0.1.
    const double on0 = std::max(start, 0.0) + 0.1, off0 = segments == 1 ? 1.9 : 0.9;
    for (const Tone* t : heard) {
      EXPECT_GT(power_between(x, on0, off0, t->hz[0]), 1e-4) << t->hz[0] << " Hz in its segment";
      // Only a delayed start leaves silence in front; for 0.4 the window is 0 to 0.3. The limit
      // for silence is a hundredth of the one for a heard tone, 20 dB lower.
      if (start > 0) {
        EXPECT_LT(power_between(x, 0, start - 0.1, t->hz[0]), 1e-6) << "before it";
      }
      // After 1.0 the second pitch must be there and the first gone, which fails if the segments
      // overlap or the second one comes in late.
      if (segments == 2) {
        EXPECT_GT(power_between(x, 1.1, 1.9, t->hz[1]), 1e-4) << t->hz[1] << " Hz after the pause";
        EXPECT_LT(power_between(x, 1.1, 1.9, t->hz[0]), 1e-6) << t->hz[0] << " Hz after the pause";
      }
    }
    for (const Tone* t : unheard) EXPECT_LT(power_between(x, 0, 2, t->hz[0]), 1e-6) << t->hz[0];
  }
}

// Named as the combination reads, e.g. "both_48000Hz_2ch_late_2seg".
INSTANTIATE_TEST_SUITE_P(Machines, MixSoundCase, ::testing::ValuesIn(sound_cases()),
                         [](const ::testing::TestParamInfo<SoundCase>& info) {
                           // googletest allows only letters, digits and underscores in these names
                           // and needs each to be unique, so "system sound" is shortened and every
                           // field of the case goes in.
                           const SoundCase& c = info.param;
                           std::string name = c.sources[0] == 's'   ? "sys"
                                              : c.sources[0] == 'm' ? "mic"
                                                                    : "both";
                           return name + "_" + std::to_string(c.rate) + "Hz_" + std::to_string(c.channels) +
                                  "ch_" + (c.start < 0 ? "early" : "late") + "_" +
                                  std::to_string(c.segments) + "seg";
                         });

}  // namespace
}  // namespace morvix::audio
