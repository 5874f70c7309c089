// The capture against a real PulseAudio server (scripts/test-env): `speakers` is the default sink,
// `mic` the default source, fed by whatever is played into the sink `mic_feed`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "audio_helpers.h"
#include "morvix/audio.h"
#include "morvix/common/clock.h"
#include "morvix/common/env.h"
#include "morvix/common/text.h"
#include "morvix/process.h"
#include "wait.h"

// libpulse is not built with the thread sanitizer: its lock-free pools, shared by the contexts
// of two capture threads, look like races to it. Read by sanitizer builds only.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libpulsecommon\ncalled_from_lib:libpulse.so\n";
}

namespace morvix::audio {
namespace {

using morvix::testing::ffmpeg;
using morvix::testing::first_channel;
using morvix::testing::fresh_dir;
using morvix::testing::run_tool;
using morvix::testing::sine_wav;
using morvix::testing::tone_power;

#define REQUIRE_SOUND_SERVER()                                               \
  if (!env_present("DISPLAY") || !env_present("PULSE_SERVER")) {             \
    GTEST_FAIL() << "needs a display and a sound server (scripts/test-env)"; \
  }

constexpr double kNs = 1e9;

// A null sink that nothing plays into at low latency renders in blocks of two seconds, and its
// monitor then delivers nothing before the first sound and that a second late: no recorder can
// place such sound. A sound card in use plays in real time; a silent low-latency stream into each
// null sink makes them do the same for the whole run.
class SinksInUse : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!env_present("PULSE_SERVER")) return;
    for (const char* sink : {"speakers", "mic_feed"}) {
      process::SpawnOptions o;
      o.argv = {"pacat",    "--playback", "--raw", std::string("--device=") + sink, "--latency-msec=10",
                "/dev/zero"};
      if (auto c = process::Child::spawn(o)) keepers_.push_back(std::move(*c));
    }
    // The block already under way runs to its end first: wait until both sinks play at low latency.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && !low_latency()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void TearDown() override { keepers_.clear(); }  // killed and reaped

 private:
  static bool low_latency() {
    process::SpawnOptions o;
    o.argv = {"pactl", "list", "sinks"};
    o.out = process::Stdio::Pipe;
    auto r = process::run(o);
    if (!r || !r->status.success()) return false;
    int fast = 0;
    std::string name;
    for (std::string_view line : split_lines(r->out)) {
      line = trim_unicode(line);
      if (line.starts_with("Name: ")) name = std::string(line.substr(6));
      if ((name == "speakers" || name == "mic_feed") && line.starts_with("Latency: ")) {
        if (std::atoll(std::string(line.substr(9)).c_str()) < 50'000) ++fast;
      }
    }
    return fast == 2;
  }

  std::vector<process::Child> keepers_;
};
[[maybe_unused]] auto* const sinks_in_use = ::testing::AddGlobalTestEnvironment(new SinksInUse);

void wait_started(const AudioCapture& cap) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (cap.start_qpc->load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(cap.start_qpc->load(), 0u) << "the capture stream never started";
}

// Seconds of sound a capture has written to its WAV so far (it writes as it reads).
double seconds_on_disk(const std::filesystem::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  unsigned char head[44] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return 0;
  const uint32_t channels = head[22] | head[23] << 8;
  const uint32_t rate = head[24] | head[25] << 8 | head[26] << 16 | uint32_t{head[27]} << 24;
  std::error_code ec;
  const auto size = std::filesystem::file_size(wav, ec);
  if (ec || channels == 0 || rate == 0 || size < 44) return 0;
  return static_cast<double>(size - 44) / (2.0 * channels * rate);
}

// Whether the sound server lists a playback stream of process `pid`.
bool plays_a_stream(pid_t pid) {
  process::SpawnOptions o;
  o.argv = {"pactl", "list", "sink-inputs"};
  o.out = process::Stdio::Pipe;
  auto r = process::run(o);
  return r && r->status.success() &&
         r->out.find("application.process.id = \"" + std::to_string(pid) + "\"") != std::string::npos;
}

// A raw player that is connected and idle until bytes arrive: the sound starts when written.
class RawPlayer {
 public:
  RawPlayer(const std::string& device, uint32_t rate, uint16_t channels) {
    process::SpawnOptions o;
    o.argv = {"pacat",
              "--playback",
              "--raw",
              "--device=" + device,
              "--format=s16le",
              "--rate=" + std::to_string(rate),
              "--channels=" + std::to_string(channels),
              "--latency-msec=10"};
    o.in = process::Stdio::Pipe;
    o.err = process::Stdio::Pipe;
    auto c = process::Child::spawn(o);
    EXPECT_TRUE(c) << c.error().full();
    if (c) child_.emplace(std::move(*c));
  }
  // Waits until the player's stream is connected to the server, so that what it is given plays at once.
  bool connected() {
    return child_ && morvix::testing::eventually([&] { return plays_a_stream(child_->pid()); },
                                                 std::chrono::seconds(30));
  }
  void play(const std::vector<int16_t>& samples) {
    ASSERT_TRUE(child_);
    ASSERT_TRUE(child_->write_all(
        std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * 2)));
  }
  void finish() {
    if (!child_) return;
    child_->close_stdin();
    auto st = child_->wait();
    EXPECT_TRUE(st && st->success()) << child_->stderr_text();
  }

 private:
  std::optional<process::Child> child_;
};

std::vector<int16_t> click_and_silence(uint32_t rate, uint16_t channels, double silence_s) {
  std::vector<int16_t> s;
  const size_t click = rate / 100;  // 10 ms
  for (size_t i = 0; i < click + static_cast<size_t>(silence_s * rate); ++i) {
    const int16_t v = i < click ? static_cast<int16_t>(20000 * std::sin(2 * M_PI * 2000.0 * i / rate)) : 0;
    for (uint16_t c = 0; c < channels; ++c) s.push_back(v);
  }
  return s;
}

// Index of the first sample louder than `share` of the loudest one.
size_t first_loud(const std::vector<double>& x, double share) {
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::abs(v));
  for (size_t i = 0; i < x.size(); ++i) {
    if (peak > 0 && std::abs(x[i]) >= share * peak) return i;
  }
  return x.size();
}

TEST(PulseCapture, ToneIntoEachSourceLandsInItsOwnFile) {
  REQUIRE_SOUND_SERVER();
  const auto dir = fresh_dir("tones");
  const auto sys_tone = dir / "sys-tone.wav";
  const auto mic_tone = dir / "mic-tone.wav";
  sine_wav(sys_tone, 1.5, 440, 44100, 2);
  sine_wav(mic_tone, 1.5, 1000, 44100, 2);

  const auto sys_path = dir / "capture.sys0.wav";
  const auto mic_path = dir / "capture.mic0.wav";
  AudioCapture sys = start_capture(sys_path, true);
  AudioCapture mic = start_capture(mic_path, false);
  wait_started(sys);
  wait_started(mic);
  // Players connecting while the capture starts must not cost the capture its first seconds.
  process::SpawnOptions a, b;
  a.argv = {"paplay", "--device=speakers", sys_tone.string()};
  b.argv = {"paplay", "--device=mic_feed", mic_tone.string()};
  auto pa = process::Child::spawn(a);
  auto pb = process::Child::spawn(b);
  ASSERT_TRUE(pa && pb);
  ASSERT_TRUE(pa->wait());
  ASSERT_TRUE(pb->wait());
  // The players have drained: the captures go on until they hold 0.3 s past that moment.
  const double played =
      static_cast<double>(qpc_now() - std::min(sys.start_qpc->load(), mic.start_qpc->load())) / kNs;
  for (const auto* path : {&sys_path, &mic_path})
    ASSERT_TRUE(morvix::testing::eventually([&] { return seconds_on_disk(*path) >= played + 0.3; },
                                            std::chrono::seconds(30)))
        << path->string() << " holds " << seconds_on_disk(*path) << " s, played " << played << " s";
  const uint64_t stop_at = qpc_now();
  auto st = stop_capture(sys);
  auto mt = stop_capture(mic);
  ASSERT_TRUE(st) << st.error().full();
  ASSERT_TRUE(mt) << mt.error().full();

  struct Check {
    const char* name;
    const AudioTrack& track;
    double hz, other_hz;
  } checks[] = {{"system sound", *st, 440, 1000}, {"microphone", *mt, 1000, 440}};
  // What the test desktop's server was started with (scripts/test-env): the sinks' rate, and a
  // microphone of one or two channels.
  const auto env_number = [](const char* name, uint32_t fallback) {
    auto v = env_var(name);
    return v && !v->empty() ? static_cast<uint32_t>(std::stoul(*v)) : fallback;
  };
  const uint32_t rate = env_number("MORVIX_TEST_SOUND_RATE", 44100);
  const uint32_t mic_channels = env_number("MORVIX_TEST_MIC_CHANNELS", 2);
  for (const auto& c : checks) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.track.sample_rate, rate);
    EXPECT_EQ(c.track.channels, &c.track == &*st ? 2u : mic_channels);
    const double wall = static_cast<double>(stop_at - c.track.start_qpc) / kNs;
    const double heard = static_cast<double>(c.track.frames) / c.track.sample_rate;
    EXPECT_NEAR(heard, wall, 0.3);
    EXPECT_EQ(std::filesystem::file_size(c.track.path), 44 + c.track.frames * 2 * c.track.channels);
    const auto x = first_channel(c.track.path, c.track.channels);
    const double own = tone_power(x, c.hz, c.track.sample_rate);
    const double other = tone_power(x, c.other_hz, c.track.sample_rate);
    EXPECT_GT(own, 1e-4) << "the tone is missing";
    EXPECT_GT(own, 100 * other) << "the other source's tone leaked in";
  }
}

// A float sink is read as floats; any other format is asked for as float, which the server converts to.
TEST(PulseCapture, SampleFormatsOfTheServerAreConverted) {
  REQUIRE_SOUND_SERVER();
  for (const char* format : {"float32le", "s24le"}) {
    SCOPED_TRACE(format);
    auto load = run_tool({"pactl", "load-module", "module-null-sink", "sink_name=other_format",
                          std::string("format=") + format, "rate=48000", "channels=1"});
    ASSERT_TRUE(load.status.success()) << load.err;
    const std::string module = std::string(trim_unicode(load.out));
    ASSERT_TRUE(run_tool({"pactl", "set-default-sink", "other_format"}).status.success());
    struct Restore {
      std::string module;
      ~Restore() {
        run_tool({"pactl", "set-default-sink", "speakers"});
        run_tool({"pactl", "unload-module", module});
      }
    } restore{module};

    const auto dir = fresh_dir(format);
    sine_wav(dir / "tone.wav", 0.8, 700, 48000, 1, 16000);
    AudioCapture sys = start_capture(dir / "capture.sys0.wav", true);
    wait_started(sys);
    auto played = run_tool({"paplay", "--device=other_format", (dir / "tone.wav").string()});
    EXPECT_TRUE(played.status.success()) << played.err;
    auto t = stop_capture(sys);
    ASSERT_TRUE(t) << t.error().full();
    EXPECT_EQ(t->sample_rate, 48000u);
    EXPECT_EQ(t->channels, 1u);
    const auto x = first_channel(t->path, 1);
    double peak = 0;
    for (double v : x) peak = std::max(peak, std::abs(v));
    EXPECT_NEAR(peak, 16000.0 / 32768.0, 0.03);  // the level survives the conversions
    EXPECT_GT(tone_power(x, 700, 48000), 100 * tone_power(x, 1400, 48000));
  }
}

TEST(PulseCapture, AMonitorAsDefaultSourceIsNoMicrophone) {
  REQUIRE_SOUND_SERVER();
  ASSERT_TRUE(run_tool({"pactl", "set-default-source", "speakers.monitor"}).status.success());
  struct Restore {
    ~Restore() { run_tool({"pactl", "set-default-source", "mic"}); }
  } restore;
  const auto dir = fresh_dir("monitor");
  std::atomic<bool> stop{true};
  std::atomic<uint64_t> start{0};
  auto r = run_capture(dir / "capture.mic0.wav", stop, start, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "找不到默认麦克风");
  EXPECT_FALSE(std::filesystem::exists(dir / "capture.mic0.wav"));
  // The system sound still records from the same server.
  auto sys = run_capture(dir / "capture.sys0.wav", stop, start, true);
  ASSERT_TRUE(sys) << sys.error().full();
  EXPECT_EQ(sys->frames, 0u);
}

TEST(PulseCapture, NoServerIsTheEnumeratorStep) {
  REQUIRE_SOUND_SERVER();
  const std::string saved = *env_var("PULSE_SERVER");
  const auto dir = fresh_dir("noserver");
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "no-socket").string()).c_str(), 1);
  std::atomic<bool> stop{true};
  std::atomic<uint64_t> start{0};
  auto r = run_capture(dir / "capture.sys0.wav", stop, start, true);
  ::setenv("PULSE_SERVER", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "连接 PulseAudio 失败");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_FALSE(r.error().cause()->message().empty());
}

// The first sample of a segment is taken to play at the moment the stream started (start_qpc).
// A click played at a known moment must land at that moment in the WAV and in the mixed take.
TEST(PulseCapture, ClickLandsAtItsWallTimeInTheMixedTake) {
  REQUIRE_SOUND_SERVER();
  const auto dir = fresh_dir("click");
  RawPlayer player("speakers", 44100, 2);
  ASSERT_TRUE(player.connected());  // and idle until the click is written

  AudioCapture sys = start_capture(dir / "capture.sys0.wav", true);
  wait_started(sys);
  const uint64_t start_qpc = sys.start_qpc->load();
  // Where the click lies in the capture: the test's own timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t click_qpc = qpc_now();
  player.play(click_and_silence(44100, 2, 0.6));
  player.finish();
  auto t = stop_capture(sys);
  ASSERT_TRUE(t) << t.error().full();

  const auto x = first_channel(t->path, 2);
  const size_t at = first_loud(x, 0.3);
  ASSERT_LT(at, x.size()) << "no click in the capture";
  const double in_wav = static_cast<double>(at) / t->sample_rate;
  const double offset = in_wav - static_cast<double>(click_qpc - start_qpc) / kNs;
  std::cout << "[measure] first-sample offset: click heard " << offset * 1000 << " ms after it was written\n";
  // Sound lost at the stream's start would put the click early (negative); the player's own
  // latency (10 ms asked) puts it a little late.
  EXPECT_GE(offset, -0.010);
  EXPECT_LE(offset, 0.100);

  // The take: its first frame 0.25 s after the sound started, a 2 s video.
  const uint64_t first_qpc = start_qpc + 250'000'000;
  const auto video = dir / "capture.video.mp4";
  auto made =
      run_tool({ffmpeg(), "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=60:duration=2",
                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video.string()});
  ASSERT_TRUE(made.status.success()) << made.err;
  const double seg_start = (static_cast<double>(start_qpc) - static_cast<double>(first_qpc)) / kNs;
  const std::vector<audio::AudioSegment> segs = {{t->path, seg_start, 2.0 - seg_start}};
  const auto take = dir / "capture.mp4";
  auto mixed = mix_tracks(segs, {}, ffmpeg(), video, take);
  ASSERT_TRUE(mixed) << mixed.error().full();

  auto pcm = run_tool({ffmpeg(), "-v", "error", "-i", take.string(), "-map", "0:a:0", "-f", "s16le", "-ac",
                       "1", "-ar", "48000", "-"});
  ASSERT_TRUE(pcm.status.success()) << pcm.err;
  std::vector<double> y(pcm.out.size() / 2);
  for (size_t i = 0; i < y.size(); ++i) {
    int16_t v;
    std::memcpy(&v, pcm.out.data() + i * 2, 2);
    y[i] = v / 32768.0;
  }
  const size_t in_take = first_loud(y, 0.3);
  ASSERT_LT(in_take, y.size()) << "no click in the take";
  const double take_s = static_cast<double>(in_take) / 48000;
  const double expected = static_cast<double>(click_qpc - first_qpc) / kNs;
  std::cout << "[measure] click in the take at " << take_s << " s, written at " << expected
            << " s of take time (" << (take_s - expected) * 1000 << " ms)\n";
  EXPECT_NEAR(take_s, in_wav + seg_start, 0.010);  // the mix places the sound where the placement says
  EXPECT_GE(take_s - expected, -0.010);
  EXPECT_LE(take_s - expected, 0.100);
}

// How long after the stream's start the first packet arrives, with a player connecting at the
// same moment (the server used to drop the first seconds then), and whether sound goes missing.
TEST(PulseCapture, FirstPacketAndNoLossAtTheStart) {
  REQUIRE_SOUND_SERVER();
  const auto dir = fresh_dir("first");
  sine_wav(dir / "tone.wav", 2.0, 300, 44100, 2);
  for (int round = 0; round < 3; ++round) {
    auto client = platform::make_pulse_capture_client();
    ASSERT_TRUE(client->open(true));
    auto format = client->mix_format();
    ASSERT_TRUE(format);
    ASSERT_TRUE(client->initialize(*format));
    process::SpawnOptions o;
    o.argv = {"paplay", "--device=speakers", (dir / "tone.wav").string()};
    auto player = process::Child::spawn(o);
    ASSERT_TRUE(player);
    ASSERT_TRUE(client->start());
    const uint64_t t0 = qpc_now();
    uint64_t first = 0, frames = 0;
    while (qpc_now() - t0 < 1'500'000'000) {
      auto n = client->next_packet_size();
      ASSERT_TRUE(n) << n.error().full();
      if (*n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        continue;
      }
      if (first == 0) first = qpc_now();
      auto p = client->get_buffer();
      ASSERT_TRUE(p);
      frames += p->frames;
      ASSERT_TRUE(client->release(p->frames));
    }
    const double elapsed = static_cast<double>(qpc_now() - t0) / kNs;
    const double heard = static_cast<double>(frames) / format->sample_rate;
    std::cout << "[measure] round " << round << ": first packet " << static_cast<double>(first - t0) / 1e6
              << " ms after start; " << heard << " s of sound in " << elapsed << " s\n";
    EXPECT_NEAR(heard, elapsed, 0.1);
    ASSERT_TRUE(client->stop());
    player->kill();
  }
}

}  // namespace
}  // namespace morvix::audio
