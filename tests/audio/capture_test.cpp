#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "audio_helpers.h"
#include "fake_capture_client.h"
#include "morvix/audio.h"
#include "morvix/common/files.h"
#include "wait.h"

namespace morvix::audio {
namespace {

using morvix::testing::FakeCaptureClient;
using morvix::testing::FakeScript;
using morvix::testing::fresh_dir;
using morvix::testing::le32;
using morvix::testing::ScriptedPacket;
using platform::OpenFailure;
using platform::OpenStep;

ScriptedPacket float_packet(std::vector<float> samples, uint16_t channels = 2) {
  ScriptedPacket p;
  p.bytes.resize(samples.size() * 4);
  std::memcpy(p.bytes.data(), samples.data(), p.bytes.size());
  p.frames = static_cast<uint32_t>(samples.size() / channels);
  return p;
}

ScriptedPacket gap() { return ScriptedPacket{{}, 0, 0, true}; }

// Runs the capture thread body on a script; `stop_after` packets have been read when stop is set.
struct Run {
  Result<AudioTrack> result;
  std::string file;  // the WAV's bytes, empty when there is none
  FakeCaptureClient* client = nullptr;
};

Result<AudioTrack> run(FakeCaptureClient& client, const std::filesystem::path& path, std::atomic<bool>& stop,
                       bool loopback = true) {
  std::atomic<uint64_t> start_qpc{0};
  return run_capture(client, path, stop, start_qpc, loopback);
}

// Sets stop once the script has been played to its end, then lets the thread see it.
void stop_when_drained(FakeScript& s, std::atomic<bool>& stop) {
  const size_t packets = [&] {
    size_t n = 0;
    for (const auto& p : s.packets) n += p.gap ? 0 : 1;
    return n;
  }();
  auto prev = s.on_get;
  s.on_get = [&stop, packets, prev](int call) {
    if (prev) prev(call);
    if (static_cast<size_t>(call) + 1 == packets) stop = true;
  };
  if (packets == 0) stop = true;
}

TEST(RunCapture, EachFailingStepHasItsMessageAndCause) {
  struct Case {
    const char* name;
    bool loopback;
    std::function<void(FakeScript&)> script;
    std::string message;
    std::string cause;  // "" when the message stands alone
    bool file_left;     // the WAV was created before the failure
  };
  const auto open_fail = [](OpenStep step) {
    return [step](FakeScript& s) { s.open_failure = OpenFailure{step, Error("server said no")}; };
  };
  const auto init_fail = [](OpenStep step) {
    return [step](FakeScript& s) { s.init_failure = OpenFailure{step, Error("server said no")}; };
  };
  const std::vector<Case> cases = {
      {"enumerator", true, open_fail(OpenStep::Enumerator), "连接 PulseAudio 失败", "server said no", false},
      {"no playback", true, open_fail(OpenStep::DefaultDevice), "找不到默认播放设备（loopback 需要它）",
       "server said no", false},
      {"no microphone", false, open_fail(OpenStep::DefaultDevice), "找不到默认麦克风", "server said no",
       false},
      {"activate", true, open_fail(OpenStep::Activate), "读取 PulseAudio 音源信息失败", "server said no",
       false},
      {"mix format", true, [](FakeScript& s) { s.format_failure = Error("gone"); }, "读取混音格式失败",
       "gone", false},
      {"24-bit extensible", true,
       [](FakeScript& s) {
         s.format = {platform::kFormatExtensible, 24, 48000, 2, platform::SubFormat::Pcm};
       },
       "不支持的音频格式：tag=65534 bits=24", "", false},
      {"32-bit integers are not floats", true,
       [](FakeScript& s) {
         s.format = {platform::kFormatExtensible, 32, 48000, 2, platform::SubFormat::Pcm};
       },
       "不支持的音频格式：tag=65534 bits=32", "", false},
      {"8-bit pcm", true,
       [](FakeScript& s) {
         s.format = {platform::kFormatPcm, 8, 8000, 1};
       },
       "不支持的音频格式：tag=1 bits=8", "", false},
      {"initialize", true, init_fail(OpenStep::Initialize), "初始化音频客户端失败", "server said no", false},
      {"capture service", true, init_fail(OpenStep::CaptureService), "等待 PulseAudio 录音流就绪失败",
       "server said no", false},
      {"start", true, [](FakeScript& s) { s.start_failure = Error("cork"); }, "启动音频采集失败", "cork",
       true},
      {"first packet size", true, [](FakeScript& s) { s.fail_size_call = 0; }, "读取包长度失败", "size broke",
       true},
      {"packet size within a burst", true,
       [](FakeScript& s) {
         s.packets = {float_packet({0.5f, 0.5f})};
         s.fail_size_call = 1;
       },
       "读取包长度失败", "size broke", true},
      {"get buffer", true,
       [](FakeScript& s) {
         s.packets = {float_packet({0.5f, 0.5f})};
         s.fail_get_call = 0;
       },
       "读取音频缓冲失败", "buffer broke", true},
      {"release", true,
       [](FakeScript& s) {
         s.packets = {float_packet({0.5f, 0.5f})};
         s.fail_release_call = 0;
       },
       "释放音频缓冲失败", "release broke", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = fresh_dir("c") / "capture.sys0.wav";
    FakeScript s;
    c.script(s);
    FakeCaptureClient client(std::move(s));
    std::atomic<bool> stop{false};
    auto r = run(client, path, stop, c.loopback);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    if (c.cause.empty()) {
      EXPECT_EQ(r.error().cause(), nullptr);
    } else {
      ASSERT_NE(r.error().cause(), nullptr);
      EXPECT_EQ(r.error().cause()->message(), c.cause);
    }
    EXPECT_EQ(std::filesystem::exists(path), c.file_left);
    if (c.file_left) {
      // A thread that failed leaves its provisional header: 0 bytes of data.
      EXPECT_EQ(le32(*read_file(path), 40), 0u);
    }
  }
}

TEST(RunCapture, WavThatCannotBeCreatedNamesItsPath) {
  const auto dir = fresh_dir("c");
  ASSERT_TRUE(write_file_atomic(dir / "blocker", "x"));
  const auto path = dir / "blocker" / "capture.mic0.wav";
  FakeCaptureClient client(FakeScript{});
  std::atomic<bool> stop{false};
  auto r = run(client, path, stop, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "创建 WAV 失败：" + path.string());
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "Not a directory");
  EXPECT_FALSE(client.started);  // the stream is not started for a file that cannot take its sound
}

TEST(RunCapture, PacketsBecomeSixteenBitSamples) {
  const auto path = fresh_dir("p") / "capture.sys0.wav";
  FakeScript s;
  ScriptedPacket silent;
  silent.bytes.assign(480 * 2 * 4, 0x7F);  // garbage that must not be read
  silent.frames = 480;
  silent.flags = platform::kPacketSilent;
  ScriptedPacket hole;  // silence without data, as a gap in the server's stream
  hole.frames = 2;
  hole.flags = platform::kPacketSilent;
  ScriptedPacket empty;  // no data and not silent: nothing to write
  empty.frames = 3;
  s.packets = {float_packet({0.5f, -0.5f}), gap(), silent, hole, empty, gap(), float_packet({2.0f, -2.0f})};
  std::atomic<bool> stop{false};
  stop_when_drained(s, stop);
  FakeCaptureClient client(std::move(s));
  std::atomic<uint64_t> start_qpc{0};
  auto r = run_capture(client, path, stop, start_qpc, true);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->path, path);
  EXPECT_EQ(r->sample_rate, 48000u);
  EXPECT_EQ(r->channels, 2u);
  EXPECT_EQ(r->frames, 1u + 480u + 2u + 1u);
  EXPECT_NE(r->start_qpc, 0u);
  EXPECT_EQ(r->start_qpc, start_qpc.load());
  EXPECT_TRUE(client.stopped);
  EXPECT_EQ(client.released_frames, 1u + 480u + 2u + 3u + 1u);

  const std::string b = *read_file(path);
  ASSERT_EQ(b.size(), 44u + r->frames * 4);
  EXPECT_EQ(b.substr(0, 44), wav_header_bytes(48000, 2, static_cast<uint32_t>(r->frames * 4)));
  auto sample = [&](size_t i) {
    int16_t v;
    std::memcpy(&v, b.data() + 44 + i * 2, 2);
    return v;
  };
  EXPECT_EQ(sample(0), 16383);
  EXPECT_EQ(sample(1), -16383);
  for (size_t i = 2; i < 2 + (480 + 2) * 2; ++i) ASSERT_EQ(sample(i), 0) << i;
  EXPECT_EQ(sample(2 + 964), 32767);
  EXPECT_EQ(sample(3 + 964), -32767);
}

TEST(RunCapture, SixteenBitFormatsAreCopied) {
  for (auto format :
       {platform::MixFormat{platform::kFormatPcm, 16, 44100, 1},
        platform::MixFormat{platform::kFormatExtensible, 16, 44100, 1, platform::SubFormat::Pcm}}) {
    const auto path = fresh_dir("i") / "capture.mic0.wav";
    FakeScript s;
    s.format = format;
    ScriptedPacket p;
    p.bytes = {0x34, 0x12, 0xFF, 0xFF};
    p.frames = 2;
    s.packets = {p};
    std::atomic<bool> stop{false};
    stop_when_drained(s, stop);
    FakeCaptureClient client(std::move(s));
    auto r = run(client, path, stop, false);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_FALSE(client.opened_loopback);
    EXPECT_EQ(r->frames, 2u);
    EXPECT_EQ(read_file(path)->substr(44), std::string("\x34\x12\xFF\xFF", 4));
  }
}

TEST(RunCapture, NoPacketsOrAnEarlyStopGiveAValidEmptyFile) {
  for (bool stop_first : {true, false}) {
    const auto path = fresh_dir("e") / "capture.sys0.wav";
    FakeScript s;
    s.packets = {gap(), gap(), gap()};
    FakeCaptureClient client(std::move(s));
    std::atomic<bool> stop{stop_first};
    std::atomic<uint64_t> start_qpc{0};
    std::optional<Result<AudioTrack>> r;
    std::thread t([&] { r = run_capture(client, path, stop, start_qpc, true); });
    if (!stop_first) {
      while (client.size_calls < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stop = true;
    }
    t.join();
    ASSERT_TRUE(*r) << r->error().full();
    EXPECT_EQ((*r)->frames, 0u);
    EXPECT_TRUE(client.started);  // steps up to the start still run
    EXPECT_EQ(*read_file(path), wav_header_bytes(48000, 2, 0));
  }
}

TEST(RunCapture, StopInTheMiddleOfABurstFinishesTheBurstOnly) {
  const auto path = fresh_dir("b") / "capture.sys0.wav";
  std::atomic<bool> stop{false};
  FakeScript s;
  for (int i = 0; i < 5; ++i) s.packets.push_back(float_packet({0.25f, 0.25f}));
  s.packets.push_back(gap());
  s.packets.push_back(float_packet({1.0f, 1.0f}));  // after the burst: never read
  s.on_get = [&](int call) {
    if (call == 1) stop = true;
  };
  FakeCaptureClient client(std::move(s));
  auto r = run(client, path, stop);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->frames, 5u);
  EXPECT_EQ(client.get_calls, 5);
}

TEST(RunCapture, StartStampFollowsAFirstBurstThatCameLate) {
  enum class Moved { later, stands, back };
  struct Case {
    const char* name;
    int start_ms;     // the start's round trip
    int gaps;         // idle polls of at least 4 ms before the first packet
    uint32_t frames;  // frames of the first burst at 48 kHz
    Moved moved;
  } cases[] = {
      {"late small burst: sound before it was lost", 0, 20, 480, Moved::later},
      {"at once, a burst longer than the wait: the stamp is not moved later", 0, 0, 48000, Moved::stands},
      // The stream ran from the start's request: the sound of its 300 ms round trip is in the burst.
      {"a slow start: the sound of its round trip came at once", 300, 0, 14400, Moved::back},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = fresh_dir("l") / "capture.sys0.wav";
    FakeScript s;
    s.start_ms = c.start_ms;
    for (int i = 0; i < c.gaps; ++i) s.packets.push_back(gap());
    // The first burst in two packets, then one more after a pause.
    for (int i = 0; i < 2; ++i) s.packets.push_back(float_packet(std::vector<float>(size_t{c.frames}, 0.1f)));
    s.packets.push_back(gap());
    s.packets.push_back(float_packet(std::vector<float>(size_t{c.frames}, 0.1f)));
    // The mix during the take places a segment once its file holds samples: the stamp beside it
    // must then be the one the take ends with.
    std::vector<uint64_t> stamps_with_samples;
    s.on_get = [&](int) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      if (!ec && size > 44) stamps_with_samples.push_back(load_segment_start(path).value_or(0));
    };
    std::atomic<bool> stop{false};
    stop_when_drained(s, stop);
    FakeCaptureClient client(std::move(s));
    const uint64_t asked = qpc_now();
    auto r = run(client, path, stop);
    ASSERT_TRUE(r) << r.error().full();
    // Never before the start was asked for.
    ASSERT_GE(r->start_qpc, asked);
    EXPECT_EQ(load_segment_start(path), r->start_qpc);
    ASSERT_FALSE(stamps_with_samples.empty());
    for (uint64_t stamp : stamps_with_samples) EXPECT_EQ(stamp, r->start_qpc);
    if (c.moved == Moved::later) {
      // Arrival is at least 80 ms after the start; the burst covers 10 ms of it.
      EXPECT_GE(r->start_qpc, client.started_at + 60'000'000u);
    } else if (c.moved == Moved::stands) {
      EXPECT_LE(r->start_qpc, client.started_at);
    } else {
      // Within the slack of when it was asked for, not 300 ms later where the answer came.
      EXPECT_LT(r->start_qpc - asked, 60'000'000u);
    }
  }
}

TEST(CaptureThread, StartAndStopThroughTheHandle) {
  const auto path = fresh_dir("h") / "capture.sys0.wav";
  AudioCapture cap = start_capture(path, true, [] {
    FakeScript s;
    s.packets = {float_packet({0.5f, 0.5f, 0.5f, 0.5f})};
    return std::make_unique<FakeCaptureClient>(std::move(s));
  });
  ASSERT_TRUE(cap.thread.joinable());
  while (cap.start_qpc->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The packet in the file (two stereo frames of 16 bits after the header) before stopping.
  ASSERT_TRUE(morvix::testing::eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(path, ec) == 44 + 2 * 2 * 2 && !ec;
  }));
  auto track = stop_capture(cap);
  ASSERT_TRUE(track) << track.error().full();
  EXPECT_EQ(track->frames, 2u);
  EXPECT_EQ(track->start_qpc, cap.start_qpc->load());
  EXPECT_FALSE(cap.thread.joinable());

  // The handle is spent.
  auto again = stop_capture(cap);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "音频线程不存在");
}

TEST(CaptureThread, ErrorsOfTheThreadAndOfTheHandle) {
  const auto dir = fresh_dir("x");
  {
    AudioCapture cap = start_capture(
        dir / "a.wav", false,
        []() -> std::unique_ptr<platform::AudioCaptureClient> { throw std::runtime_error("unexpected"); });
    auto r = stop_capture(cap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "音频线程崩溃");
  }
  {
    AudioCapture cap = start_capture(dir / "b.wav", false, [] {
      FakeScript s;
      s.open_failure = OpenFailure{OpenStep::DefaultDevice, Error("monitor")};
      return std::make_unique<FakeCaptureClient>(std::move(s));
    });
    auto r = stop_capture(cap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "找不到默认麦克风");
  }
  {
    AudioCapture cap;  // never started
    auto r = stop_capture(cap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "音频线程不存在");
  }
  {
    // A handle moved elsewhere has no thread left; the new owner stops it.
    AudioCapture cap =
        start_capture(dir / "c.wav", true, [] { return std::make_unique<FakeCaptureClient>(FakeScript{}); });
    AudioCapture owner = std::move(cap);
    auto r = stop_capture(cap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "音频线程不存在");
    auto t = stop_capture(owner);
    ASSERT_TRUE(t) << t.error().full();
    EXPECT_EQ(t->frames, 0u);
  }
}

}  // namespace
}  // namespace morvix::audio
