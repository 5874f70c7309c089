// The recording loop against a scripted clock: frames from a scripted source go through the real
// SharedFrame into a fake encoder sink, and the pause and stop flags flip at scripted instants.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "morvix/audio.h"
#include "morvix/capture/recording.h"
#include "morvix/capture/recovery.h"
#include "morvix/common/clock.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/media/probe.h"
#include "morvix/process.h"
#include "morvix/timeline/events.h"
#include "scripts.h"
#include "temp_dir.h"

namespace morvix::capture {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kT0 = 1'000'000'000;
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kInterval = 16'666'667;

// This run's own folder: other runs of the suite may work beside it.
fs::path scratch() { return morvix::testing::process_temp_dir(); }

// A virtual clock that runs scripted actions when time passes them, in time order. `real_time`
// makes each sleep last as long on the wall clock too, so that what runs beside the take (the
// encoder's thread, the muxer) keeps pace with it as in a real take.
class ScriptClock final : public Clock {
 public:
  uint64_t now() override { return now_; }
  void sleep_until(uint64_t d) override {
    ++sleeps;
    if (real_time && d > now_) std::this_thread::sleep_for(std::chrono::nanoseconds(d - now_));
    advance_to(d);
  }
  void sleep_for(uint64_t ns) override {
    ++sleeps;
    if (real_time) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    advance_to(now_ + ns);
  }
  bool real_time = false;
  void at(uint64_t t, std::function<void()> fn) {
    actions_.emplace(std::make_pair(t, seq_++), std::move(fn));
  }
  void advance_to(uint64_t d) {
    while (!actions_.empty() && actions_.begin()->first.first <= d) {
      auto it = actions_.begin();
      now_ = std::max(now_, it->first.first);
      auto fn = std::move(it->second);
      actions_.erase(it);
      fn();
    }
    now_ = std::max(now_, d);
  }
  int sleeps = 0;

 private:
  uint64_t now_ = kT0;
  uint64_t seq_ = 0;
  std::multimap<std::pair<uint64_t, uint64_t>, std::function<void()>> actions_;
};

// Frames of w x h whose every pixel holds the frame's number.
struct ScriptedSource {
  ScriptClock* clock = nullptr;
  SharedFrame* shared = nullptr;
  bool stopped = false;
  uint64_t period = 0;  // 0: never a frame
  uint64_t count = 0;   // 0: without end
  uint64_t first_at = kT0;
  std::function<int64_t(uint32_t)> jitter = nullptr;  // added to frame k's time
  bool stamps_on_clock = false;  // grab stamps on this clock (the real capture's are the system's)
  std::function<std::pair<uint32_t, uint32_t>(uint32_t)> size = [](uint32_t) {
    return std::make_pair(16u, 8u);
  };
  std::vector<uint8_t> pixels;

  void schedule(uint32_t k) {
    if (period == 0 || (count != 0 && k >= count)) return;
    clock->at(first_at + k * period + (jitter ? jitter(k) : 0), [this, k] {
      if (stopped) return;
      auto [w, h] = size(k);
      pixels.resize(size_t(w) * h * 4);
      for (size_t i = 0; i < pixels.size(); i += 4) std::memcpy(&pixels[i], &k, 4);
      int64_t unset = 0;
      shared->first_qpc.compare_exchange_strong(unset, static_cast<int64_t>(clock->now()));
      ASSERT_TRUE(on_frame_arrived(*shared, platform::MappedFrame{pixels.data(), w, h, size_t(w) * 4}));
      if (stamps_on_clock) {
        shared->latest.with([&](std::optional<FrameBuffer>& l) {
          if (l) l->grabbed = clock->now();
        });
      }
      schedule(k + 1);
    });
  }
};

class FakeCapture final : public platform::ScreenCapture {
 public:
  explicit FakeCapture(ScriptedSource* s) : source_(s) {}
  Status stop() override {
    source_->stopped = true;
    return {};
  }

 private:
  ScriptedSource* source_;
};

// A capture start that feeds the take from `source`, its first frame due at once.
auto capture_from(ScriptedSource& source) {
  return [&source](SharedFrame& shared) -> Result<std::unique_ptr<platform::ScreenCapture>> {
    source.shared = &shared;
    source.schedule(0);
    return std::make_unique<FakeCapture>(&source);
  };
}

struct Write {
  uint32_t id = 0;  // the frame number in its first pixel
  uint64_t at = 0;
  uint64_t stamp = 0;
  size_t bytes = 0;
};

// An encoder that needs delay(n) to take write n: until then it is busy, and pump() sleeps on the
// clock as the real one waits in poll.
class FakeSink final : public FrameSink {
 public:
  // Like the real encoder it creates its output file at once.
  FakeSink(ScriptClock* c, std::vector<Write>* w, std::function<uint64_t(size_t)> delay,
           const fs::path& output, std::function<uint64_t(size_t)> stall = nullptr)
      : clock_(c), writes_(w), delay_(std::move(delay)), stall_(std::move(stall)) {
    std::ofstream(output) << "";
  }
  Status write(uint64_t stamp, std::span<const uint8_t> frame) override {
    EXPECT_LE(busy_until_, clock_->now()) << "written while the previous frame was still on its way";
    uint32_t id = 0;
    std::memcpy(&id, frame.data(), 4);
    writes_->push_back({id, clock_->now(), stamp, frame.size()});
    busy_until_ = clock_->now() + (delay_ ? delay_(writes_->size() - 1) : 0);
    // The loop's own thread held up (descheduled on a busy machine) while it hands a frame over.
    if (stall_) clock_->advance_to(clock_->now() + stall_(writes_->size() - 1));
    return {};
  }
  Result<bool> pump(uint64_t deadline) override {
    if (clock_->now() < busy_until_ && deadline > clock_->now())
      clock_->sleep_until(std::min(deadline, busy_until_));
    return clock_->now() >= busy_until_;
  }
  Result<uint64_t> finish() override { return writes_->size(); }

 private:
  ScriptClock* clock_;
  std::vector<Write>* writes_;
  std::function<uint64_t(size_t)> delay_;
  std::function<uint64_t(size_t)> stall_;
  uint64_t busy_until_ = 0;
};

class FakeAudio final : public AudioWorker {
 public:
  FakeAudio(fs::path p, uint64_t start) : path_(std::move(p)), start_(start) {}
  Result<audio::AudioTrack> stop() override { return audio::AudioTrack{path_, start_, 4800, 48000, 2}; }

 private:
  fs::path path_;
  uint64_t start_;
};

struct Flip {
  uint64_t at_ms;
  enum { pause, resume, stop } what;
};

struct Case {
  const char* name;
  uint64_t period = 33'333'333;
  uint64_t count = 0;
  uint64_t first_ms = 0;  // when the source's first frame comes, after the start
  double max_seconds = 1.0;
  std::vector<Flip> flips = {};
  bool audio = false;
  std::function<uint64_t(size_t)> delay = nullptr;
  std::function<uint64_t(size_t)> stall = nullptr;
  std::function<int64_t(uint32_t)> jitter = nullptr;
  bool stamps_on_clock = false;
  // Expected outcome.
  uint64_t frames = 0;
  std::function<uint32_t(size_t)> id = nullptr;  // the frame number expected in write n
  uint64_t active_ms = 0;
  const char* error = nullptr;
};

struct TakeRun {
  std::vector<Write> writes;
  std::vector<std::string> audio_paths;
  Result<RecordResult> result = fail("not run");
};

TakeRun run_case(const Case& c, const fs::path& dir) {
  TakeRun run;
  ScriptClock clock;
  ScriptedSource source;
  source.clock = &clock;
  source.period = c.period;
  source.count = c.count;
  source.first_at = kT0 + c.first_ms * kMs;
  source.jitter = c.jitter;
  source.stamps_on_clock = c.stamps_on_clock;
  auto pause = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  for (const Flip& f : c.flips) {
    clock.at(kT0 + f.at_ms * kMs, [&, f] {
      if (f.what == Flip::pause) pause->store(true);
      if (f.what == Flip::resume) pause->store(false);
      if (f.what == Flip::stop) stop->store(true);
    });
  }

  RecordingDeps deps;
  deps.clock = &clock;
  deps.start_capture = capture_from(source);
  deps.start_encoder = [&](const fs::path&,
                           const media::EncoderArgs& a) -> Result<std::unique_ptr<FrameSink>> {
    EXPECT_EQ(a.output, dir / "capture.rec.mp4");
    EXPECT_FALSE(a.faststart);
    return std::make_unique<FakeSink>(&clock, &run.writes, c.delay, a.output, c.stall);
  };
  deps.start_audio = [&](const fs::path& wav, bool) -> std::unique_ptr<AudioWorker> {
    run.audio_paths.push_back(wav.filename().string());
    std::ofstream(wav) << "RIFF";
    return std::make_unique<FakeAudio>(wav, clock.now());
  };
  deps.start_sampler = [] {
    input::InputSampler s;
    s.samples = std::make_shared<input::SampleList>();
    return s;
  };

  RecordOptions o;
  o.ffmpeg = dir / "no-ffmpeg";  // the remux fails at once; the loop is what is tested here
  o.max_duration = clamp_max_duration(c.max_seconds);
  o.pause = pause;
  o.stop = stop;
  o.mic = c.audio;
  o.system_audio = c.audio;
  run.result = run_recording(std::move(deps), 16, 8, 0, 0, dir / "capture.mp4", o);
  return run;
}

auto halves = [](size_t n) { return uint32_t(n / 2); };
auto doubles = [](size_t n) { return uint32_t(2 * n); };
auto zero = [](size_t) { return 0u; };

class SessionTable : public ::testing::TestWithParam<Case> {};

// Fifty short pauses, 20 ms each, 40 ms apart, then the stop.
std::vector<Flip> many_pauses() {
  std::vector<Flip> f;
  for (uint64_t k = 0; k < 50; ++k) {
    f.push_back({100 + 40 * k, Flip::pause});
    f.push_back({120 + 40 * k, Flip::resume});
  }
  f.push_back({2200, Flip::stop});
  return f;
}

TEST_P(SessionTable, StampsFramesBySlotInActiveTime) {
  const Case& c = GetParam();
  const fs::path dir = scratch() / (std::string("session_") + c.name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  TakeRun run = run_case(c, dir);
  if (c.error) {
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), c.error);
    EXPECT_TRUE(run.writes.empty());
    // Without a picture nothing of the take stays: its sound segments were there.
    EXPECT_FALSE(run.audio_paths.empty());
    EXPECT_TRUE(fs::is_empty(dir)) << fs::begin(fs::directory_iterator(dir))->path();
    return;
  }
  ASSERT_TRUE(run.result) << run.result.error().full();
  if (c.frames != 0) {
    EXPECT_EQ(run.result->frames, c.frames);
  }
  EXPECT_EQ(run.writes.size(), run.result->frames);
  if (c.active_ms != 0) {
    EXPECT_EQ(run.result->active_ms, c.active_ms);
  }
  if (c.id) {
    for (size_t n = 0; n < run.writes.size(); ++n) ASSERT_EQ(run.writes[n].id, c.id(n)) << "write " << n;
  }
  ASSERT_FALSE(run.writes.empty());
  EXPECT_EQ(run.writes.front().stamp, 0u);
  for (size_t n = 1; n < run.writes.size(); ++n) {
    ASSERT_GE(run.writes[n].id, run.writes[n - 1].id) << "content went backwards at write " << n;
    ASSERT_GE(run.writes[n].at, run.writes[n - 1].at);
    // Stamps are slot times; without a slow encoder no slot is skipped, pauses included.
    ASSERT_EQ(run.writes[n].stamp % kInterval, 0u) << "write " << n;
    if (!c.delay && !c.stall) {
      ASSERT_EQ(run.writes[n].stamp, n * kInterval) << "a gap at write " << n;
    }
  }
  // The video lasts the active time, within one slot, however often the take paused.
  const double video_ms = double(run.writes.back().stamp + kInterval) / kMs;
  EXPECT_NEAR(video_ms, double(run.result->active_ms), double(kInterval) / kMs) << c.name;
  EXPECT_EQ(run.result->width, 16u);
  EXPECT_EQ(run.result->height, 8u);
  // The events document holds the pauses' effect on nothing here, but it is written and reads back.
  auto events = read_file(dir / "capture.events.json");
  ASSERT_TRUE(events);
  auto doc = timeline::read_events_doc(*events);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->frame, (timeline::FrameInfo{16, 8}));
}

// The take begins at the start: frame 0 fills slot 0 (and any slot that passed before it came); a
// maximum of 1 s holds slots 0..59, whose video lasts exactly that second.
INSTANTIATE_TEST_SUITE_P(
    Loop, SessionTable,
    ::testing::Values(
        Case{.name = "source30_each_frame_twice", .frames = 60, .id = halves, .active_ms = 1000},
        Case{.name = "source120_every_other_frame", .period = 8'333'333, .frames = 60, .id = doubles},
        Case{.name = "static_source_repeats_its_frame", .count = 1, .frames = 60, .id = zero},
        // The first picture comes 50 ms late: it fills slots 0..2, and the take still lasts 1 s.
        Case{.name = "first_picture_late_fills_the_opening_slots",
             .first_ms = 50,
             .frames = 60,
             .id = [](size_t n) { return uint32_t(n < 3 ? 0 : (n - 3) / 2); },
             .active_ms = 1000},
        // Writes 10..19 take 40 ms each: the two slots that come while each is on its way are
        // dropped, so the stamps jump by three slots there and the second still ends on time.
        Case{.name = "slow_encoder_drops_slots",
             .delay = [](size_t n) { return (n >= 10 && n <= 19) ? 40 * kMs : 0; },
             .frames = 40,
             .active_ms = 1000},
        // The pause waits for frame 0; it then lasts 10..522 ms and frame 1 follows at once.
        Case{.name = "pause_before_first_frame",
             .max_seconds = 60,
             .flips = {{1, Flip::pause}, {510, Flip::resume}, {1010, Flip::stop}},
             .frames = 30,
             .active_ms = 500},
        Case{.name = "pause_two_seconds_and_resume",
             .max_seconds = 60,
             .flips = {{500, Flip::pause}, {2500, Flip::resume}, {3500, Flip::stop}},
             .frames = 90,
             .active_ms = 1500},
        Case{.name = "stop_while_paused",
             .max_seconds = 60,
             .flips = {{500, Flip::pause}, {1000, Flip::stop}},
             .frames = 30,
             .active_ms = 500},
        Case{.name = "maximum_with_a_long_pause_inside",
             .flips = {{300, Flip::pause}, {5300, Flip::resume}},
             .frames = 60,
             .active_ms = 1000},
        // The loop is held up for 200 ms handing over write 50 (843 ms), and the stop comes
        // meanwhile: the slots of that time are gaps, and the last one gets the newest picture.
        Case{.name = "loop_held_up_when_the_stop_comes",
             .max_seconds = 60,
             .flips = {{900, Flip::stop}},
             .stall = [](size_t n) { return n == 50 ? 200 * kMs : 0; },
             .frames = 52,
             .active_ms = 1033},
        // Each pause used to add a frame; fifty of them add none.
        Case{.name = "fifty_pauses_add_no_frame", .max_seconds = 60, .flips = many_pauses()},
        Case{.name = "stopped_before_the_first_frame",
             .period = 0,
             .flips = {{500, Flip::stop}},
             .audio = true,
             .error = "录制在第一个画面之前就停止了，没有保存任何内容。"},
        Case{.name = "no_frame_until_the_maximum",
             .period = 0,
             .audio = true,
             .error = "没有收到任何画面帧。通常是窗口已最小化或被关闭——请还原窗口后重试。"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Session, PauseLeavesNoSlotsAndResumesAtOnce) {
  const fs::path dir = scratch() / "session_resume";
  fs::remove_all(dir);
  fs::create_directories(dir);
  Case c{.name = "x",
         .max_seconds = 60,
         .flips = {{500, Flip::pause}, {2500, Flip::resume}, {3500, Flip::stop}}};
  TakeRun run = run_case(c, dir);
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.writes.size(), 90u);
  // Slots 0..29 before the pause (slot 30 was due just after 500 ms, when the pause began); slot
  // 30 is due at the resume and written at once, stamped right after slot 29.
  EXPECT_EQ(run.writes[29].at, kT0 + 29 * kInterval);
  EXPECT_EQ(run.writes[30].at, kT0 + 30 * kInterval + 125 * 16 * kMs);
  EXPECT_EQ(run.writes[30].stamp, 30 * kInterval);
  for (size_t n = 31; n < run.writes.size(); ++n) {
    EXPECT_EQ(run.writes[n].at - run.writes[30].at, (n - 30) * kInterval);
  }
}

TEST(Session, SlowEncoderGetsTheNewestPictureAtTheSlotItCanTake) {
  const fs::path dir = scratch() / "session_slow";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // A 60 a second source, and an encoder that needs 40 ms a frame from write 10 to write 19.
  Case c{.name = "x", .period = kInterval, .delay = [](size_t n) {
           return (n >= 10 && n <= 19) ? 40 * kMs : 0;
         }};
  TakeRun run = run_case(c, dir);
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.writes.size(), 40u);
  for (size_t n = 0; n < run.writes.size(); ++n) {
    // Slots 0..10, then every third slot while the encoder is slow, then every slot again.
    const uint64_t slot = n <= 10 ? n : n <= 20 ? 10 + 3 * (n - 10) : 40 + (n - 20);
    EXPECT_EQ(run.writes[n].stamp, slot * kInterval) << "write " << n;
    // Frame 0 as soon as the loop sees it (its first look comes 2 ms after the start).
    EXPECT_EQ(run.writes[n].at, n == 0 ? kT0 + 2 * kMs : kT0 + slot * kInterval)
        << "written at its slot: " << n;
    // The source's newest frame at that instant (its frames come at the same slots).
    EXPECT_EQ(run.writes[n].id, slot) << "write " << n;
  }
}

TEST(Session, ASourceAtTheSlotRateKeepsEveryPictureThoughItComesAtTheSlotsEdge) {
  const fs::path dir = scratch() / "session_phase";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // 60 pictures a second, each 0.3 ms before or after its slot is due, by turns.
  Case c{.name = "x",
         .period = kInterval,
         .max_seconds = 3.0,
         .jitter = [](uint32_t k) { return k == 0  ? 0
                                           : k % 2 ? int64_t{300'000}
                                                   : int64_t{-300'000}; },
         .stamps_on_clock = true};
  TakeRun run = run_case(c, dir);
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.writes.size(), 180u);
  for (size_t n = 0; n < run.writes.size(); ++n) EXPECT_EQ(run.writes[n].stamp, n * kInterval) << n;
  // Taken at the slot's edge, every other slot repeats a picture and the next loses one; once the
  // phase is known (30 pictures), each slot gets the next picture, half a slot from the edge.
  size_t from = 0;
  for (size_t n = 1; n < run.writes.size(); ++n)
    if (run.writes[n].id != run.writes[n - 1].id + 1) from = n;
  EXPECT_LT(from, 90u);
  for (size_t n = std::max<size_t>(from, 1); n < run.writes.size(); ++n) {
    EXPECT_EQ(run.writes[n].id, n) << n;
    if (n == from) continue;  // taken at its edge: the phase was known once it had come
    const uint64_t into = run.writes[n].at - (kT0 + n * kInterval);
    EXPECT_GT(into, 3 * kInterval / 10) << n;
    EXPECT_LT(into, 7 * kInterval / 10) << n;
  }
}

TEST(Session, ASourceAtTheSlotRateKeepsEveryPictureWhileItsPhaseIsFoundAndHeld) {
  // 60 pictures a second at one phase of the slots: the take moves half a slot away from them
  // without a picture lost on the way, and late grabs now and then (a busy machine) neither move
  // it across the pictures nor back to the slot's edge.
  auto at = [](int64_t ns) { return [ns](uint32_t k) { return k == 0 ? 0 : ns; }; };
  struct Phase {
    const char* name;
    std::function<int64_t(uint32_t)> jitter;
    std::vector<Flip> flips = {};
    size_t frames = 180;  // 3 s
  };
  const Phase phases[] = {
      {"3 ms into the slots", at(3'000'000)},
      {"15.5 ms into the slots", at(15'500'000)},
      {"3 ms in, some grabs late by 6 or 7 ms",
       [](uint32_t k) {
         const bool late = k == 60 || k == 61 || (k >= 100 && k < 104) || (k > 120 && k % 9 == 0);
         return k == 0 ? 0 : int64_t{3'000'000} + (late ? int64_t{k % 2 ? 6'000'000 : 7'000'000} : 0);
       }},
      {"8 ms in, the first grabs late by 4 ms",
       [](uint32_t k) {
         return k == 0 ? 0 : int64_t{8'000'000} + (k < 12 && k % 3 == 1 ? int64_t{4'000'000} : 0);
       }},
      // Slot 151 (due at 2516.7 ms) is taken 5.3 ms before it is due; the stop comes in between,
      // so the take ends with slot 150.
      {"3 ms in, stopped just before a slot is due", at(3'000'000), {{2514, Flip::stop}}, 151},
  };
  for (const Phase& p : phases) {
    const fs::path dir = scratch() / "session_phase_held";
    fs::remove_all(dir);
    fs::create_directories(dir);
    Case c{.name = p.name,
           .period = kInterval,
           .max_seconds = 3.0,
           .flips = p.flips,
           .jitter = p.jitter,
           .stamps_on_clock = true};
    TakeRun run = run_case(c, dir);
    ASSERT_TRUE(run.result) << p.name;
    ASSERT_EQ(run.writes.size(), p.frames) << p.name;
    // Slot 0 holds picture 0 (the answer's); from the first few slots on, each slot holds the
    // picture after its predecessor's.
    size_t from = 1;
    for (size_t n = 1; n < run.writes.size(); ++n) {
      EXPECT_EQ(run.writes[n].stamp, n * kInterval) << p.name << ": write " << n;
      // Written when its slot is due, however early it was taken.
      EXPECT_GE(run.writes[n].at, kT0 + n * kInterval) << p.name << ": write " << n;
      if (run.writes[n].id != run.writes[n - 1].id + 1) from = n + 1;
    }
    EXPECT_LT(from, 12u) << p.name << ": a picture repeated or lost at write " << from - 1;
  }
}

TEST(Session, EverySegmentAfterAResumeGetsTheNextNumber) {
  const fs::path dir = scratch() / "session_segments";
  fs::remove_all(dir);
  fs::create_directories(dir);
  Case c{.name = "x",
         .max_seconds = 60,
         .flips = {{200, Flip::pause},
                   {300, Flip::resume},
                   {500, Flip::pause},
                   {600, Flip::resume},
                   {800, Flip::pause},
                   {900, Flip::resume},
                   {1200, Flip::stop}},
         .audio = true};
  TakeRun run = run_case(c, dir);
  ASSERT_TRUE(run.result) << run.result.error().full();
  EXPECT_THAT(
      run.audio_paths,
      ::testing::ElementsAre("capture.sys0.wav", "capture.mic0.wav", "capture.sys1.wav", "capture.mic1.wav",
                             "capture.sys2.wav", "capture.mic2.wav", "capture.sys3.wav", "capture.mic3.wav"));
  // The mix could not run (no ffmpeg): the take keeps its WAV files' names and reports no sound.
  EXPECT_EQ(run.result->audio_tracks, 0u);
}

TEST(Session, FramesOfAnotherSizeAreFittedIntoTheEncoderSize) {
  const fs::path dir = scratch() / "session_resize";
  fs::remove_all(dir);
  fs::create_directories(dir);
  TakeRun run;
  // Through the table's runner but with a source that changes its size after frame 3.
  ScriptClock clock;
  ScriptedSource source;
  source.clock = &clock;
  source.period = 33'333'333;
  source.size = [](uint32_t k) {
    return k < 3 ? std::make_pair(16u, 8u) : k < 6 ? std::make_pair(40u, 4u) : std::make_pair(4u, 20u);
  };
  RecordingDeps deps;
  deps.clock = &clock;
  deps.start_capture = capture_from(source);
  deps.start_encoder = [&](const fs::path&,
                           const media::EncoderArgs& a) -> Result<std::unique_ptr<FrameSink>> {
    return std::make_unique<FakeSink>(&clock, &run.writes, nullptr, a.output);
  };
  RecordOptions o;
  o.ffmpeg = dir / "no-ffmpeg";
  o.max_duration = clamp_max_duration(0.3);  // clamped to 1 s
  run.result = run_recording(std::move(deps), 16, 8, 0, 0, dir / "capture.mp4", o);
  ASSERT_TRUE(run.result) << run.result.error().full();
  EXPECT_EQ(run.result->frames, 60u);
  for (const Write& w : run.writes) EXPECT_EQ(w.bytes, 16u * 8u * 4u);
  EXPECT_EQ(run.writes.back().id, 29u);
}

TEST(FitFrame, KeepsTheTopLeftAndFillsTheRestBlack) {
  auto frame_of = [](uint32_t w, uint32_t h) {
    FrameBuffer f;
    f.width = w;
    f.height = h;
    for (uint32_t i = 0; i < w * h; ++i) {
      for (int b = 0; b < 4; ++b) f.data.push_back(uint8_t(i + 1));
    }
    return f;
  };
  const uint8_t black[4] = {0, 0, 0, 255};
  struct Fit {
    uint32_t w, h;
  };
  for (Fit src : {Fit{6, 2}, Fit{2, 6}, Fit{1, 1}, Fit{4, 3}}) {
    FrameBuffer f = frame_of(src.w, src.h);
    std::vector<uint8_t> out;
    fit_frame(f, 4, 3, out);
    ASSERT_EQ(out.size(), 4u * 3u * 4u);
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t x = 0; x < 4; ++x) {
        const uint8_t* px = &out[(y * 4 + x) * 4];
        if (x < src.w && y < src.h) {
          EXPECT_EQ(px[0], uint8_t(y * src.w + x + 1)) << src.w << "x" << src.h << " at " << x << "," << y;
        } else {
          EXPECT_EQ(std::memcmp(px, black, 4), 0) << src.w << "x" << src.h << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(RecordingTime, PausedTotalAndMaximumAndInterval) {
  using std::chrono::nanoseconds;
  const PauseList pauses = {{100, 300}, {500, 400}, {1000, 1500}};
  EXPECT_EQ(paused_total(pauses, 1'000'000'000), nanoseconds(700));
  EXPECT_EQ(paused_total(pauses, 1000), nanoseconds(700'000'000));   // ticks of a millisecond
  EXPECT_EQ(paused_total(pauses, 0), nanoseconds(700'000'000'000));  // a rate below 2 counts as 1
  EXPECT_EQ(paused_total({}, 1000), nanoseconds(0));

  struct Max {
    double in;
    int64_t seconds;
  };
  for (Max m : {Max{0, 1}, Max{-5, 1}, Max{0.4, 1}, Max{3600, 3600}, Max{1e300, int64_t(kMaxTakeSeconds)},
                Max{std::numeric_limits<double>::infinity(), int64_t(kMaxTakeSeconds)},
                Max{std::numeric_limits<double>::quiet_NaN(), 1}}) {
    EXPECT_EQ(clamp_max_duration(m.in), std::chrono::seconds(m.seconds)) << m.in;
  }
  EXPECT_EQ(frame_interval_ns(60), 16'666'667u);
  EXPECT_EQ(frame_interval_ns(0), 1'000'000'000u);
  EXPECT_EQ(frame_interval_ns(30), 33'333'333u);
}

// The distance of two take offsets as phases of the slots (0 when they are a whole interval apart).
double phase_gap(int64_t a, int64_t b, uint64_t iv) {
  const int64_t d = ((a - b) % int64_t(iv) + int64_t(iv)) % int64_t(iv);
  return double(std::min<int64_t>(d, int64_t(iv) - d));
}

TEST(ArrivalPhase, TakesPicturesHalfAnIntervalFromWhereTheyCome) {
  const uint64_t iv = frame_interval_ns(60);
  const uint64_t base = 5'000'000'000;
  struct Case {
    const char* name;
    uint64_t first;   // the first picture's grab, after base
    uint64_t period;  // between pictures
    int64_t jitter;   // added to every other picture's grab
    uint64_t taken_after;
    int pictures;
    std::optional<int64_t> offset;  // about (within 0.5 ms); none: 0 exactly
  };
  const int64_t half = int64_t(iv / 2);
  const Case cases[] = {
      // From 0 the take goes the short way, before the slot is due, not across the pictures.
      {"at the slot rate, 3 ms into the slots", 3'000'000, iv, 700'000, 1'000'000, 60, 3'350'000 - half},
      {"late in the slots: the take comes early in the next", 14'000'000, iv, -600'000, 500'000, 60,
       13'700'000 + half - int64_t(iv)},
      // Jitter across the slot boundary: the mean is at the boundary, not half a slot away.
      {"around the boundary", iv - 400'000, iv, 800'000, 1'000'000, 60, half},
      {"every second slot (30 a second)", 5'000'000, 2 * iv, 300'000, 1'000'000, 60, 5'150'000 - half},
      {"too few pictures to tell", 3'000'000, iv, 0, 1'000'000, 7, std::nullopt},
      {"50 a second: no phase", 3'000'000, 20'000'000, 0, 1'000'000, 120, std::nullopt},
      {"stamps after the take", 3'000'000, iv, 0, 0, 60, std::nullopt},
      {"stamps long before the take", 3'000'000, iv, 0, 5 * iv, 60, std::nullopt},
  };
  for (const Case& c : cases) {
    ArrivalPhase phase(iv);
    for (int k = 0; k < c.pictures; ++k) {
      const uint64_t grabbed = base + c.first + k * c.period + (k % 2 ? c.jitter : 0);
      // "After the take": a clock of another domain, its take before the grab.
      const uint64_t taken = c.taken_after == 0 ? grabbed - 1 : grabbed + c.taken_after;
      phase.note(grabbed, taken, base);
    }
    if (!c.offset) {
      EXPECT_EQ(phase.offset(), 0) << c.name;
      continue;
    }
    EXPECT_LE(std::abs(phase.offset()), half + 500'000) << c.name << ": moved the long way from 0";
    EXPECT_LT(phase_gap(phase.offset(), *c.offset, iv), 500'000.0) << c.name << ": " << phase.offset();
  }
  // Before slot 0, nothing counts.
  ArrivalPhase early(iv);
  for (int k = 0; k < 60; ++k) early.note(base - iv + k * 1000, base + 1'000'000, base);
  EXPECT_EQ(early.offset(), 0);
}

TEST(ArrivalPhase, TheTakeMovesOnlyTheShortWayAndStaysWhenPicturesDisagree) {
  const uint64_t iv = frame_interval_ns(60);
  const int64_t half = int64_t(iv / 2);
  const uint64_t base = 5'000'000'000;
  struct Case {
    const char* name;
    uint64_t period;
    std::function<int64_t(int)> late;  // added to picture k's grab
    int pictures;
  };
  const Case cases[] = {
      {"steady at 3 ms", iv, [](int) { return 0; }, 600},
      // Grabs held up on a busy machine: a few at once pull the agreement under the bar.
      {"two late by 6 ms, then four by 8 ms", iv,
       [](int k) { return k == 100 || k == 101  ? 6'000'000
                          : k >= 200 && k < 204 ? 8'000'000
                                                : 0; }, 600},
      {"every tenth late by 7 ms", iv, [](int k) { return k % 10 == 5 ? 7'000'000 : 0; }, 600},
      // The phase comes round once every 600 pictures: the take follows it, back by one interval
      // each time it has gone a whole one.
      {"a source a little slower than the slots", iv + iv / 600, [](int) { return 0; }, 1800},
      {"a source a little faster than the slots", iv - iv / 600, [](int) { return 0; }, 1800},
  };
  for (const Case& c : cases) {
    ArrivalPhase phase(iv);
    int64_t before = 0;
    int moves = 0;
    for (int k = 0; k < c.pictures; ++k) {
      const uint64_t grabbed = base + 3'000'000 + k * c.period + c.late(k);
      phase.note(grabbed, grabbed + 1'000'000, base);
      const int64_t now = phase.offset();
      ASSERT_LT(std::abs(now), int64_t(iv)) << c.name << ": picture " << k;
      if (now == before) continue;
      ++moves;
      // Each move stays within the half interval around the take, so the pictures' phase,
      // half an interval from where the take goes, is never crossed; a whole interval back is
      // the same phase.
      const int64_t step = std::abs(now - before);
      EXPECT_TRUE(step < half || std::abs(step - int64_t(iv)) < half / 8)
          << c.name << ": picture " << k << " moved the take from " << before << " to " << now;
      // Late pictures never move it by more than a small part of the interval.
      if (c.period == iv) {
        EXPECT_LT(phase_gap(now, 3'000'000 - half, iv), 1'500'000.0) << c.name << ": picture " << k;
      }
      before = now;
    }
    EXPECT_GT(moves, 0) << c.name;
    // At the end the take is half an interval from where the steady pictures come.
    const uint64_t last = base + 3'000'000 + (c.pictures - 1) * c.period;
    const int64_t arrives = int64_t((last - base) % iv);
    EXPECT_LT(phase_gap(phase.offset(), arrives + half, iv), 600'000.0) << c.name;
  }
}

TEST(RegionCapture, GrabsTheRegionsOwnRectangleOfItsMonitor) {
  using platform::CaptureItem;
  struct Region {
    const char* name;
    CaptureItem monitor;
    CropRect crop;
    CaptureItem grabbed;
  };
  const CaptureItem hd = CaptureItem::monitor(0, 0, 1920, 1080);
  const CaptureItem right = CaptureItem::monitor(1920, 0, 1280, 1024);
  const Region table[] = {
      {"inside", hd, {100, 50, 640, 360}, CaptureItem::monitor(100, 50, 640, 360)},
      {"on a monitor to the right", right, {10, 20, 300, 200}, CaptureItem::monitor(1930, 20, 300, 200)},
      {"negative corner starts at the edge", hd, {-30, -5, 200, 100}, CaptureItem::monitor(0, 0, 200, 100)},
      {"cut at the far edges", hd, {1800, 1000, 640, 360}, CaptureItem::monitor(1800, 1000, 120, 80)},
      {"the last column still gives two pixels", hd, {1919, 0, 1, 1}, CaptureItem::monitor(1918, 0, 2, 2)},
  };
  for (const Region& r : table) {
    auto got = region_capture_item(r.monitor, r.crop);
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(got->kind, CaptureItem::Kind::monitor) << r.name;
    EXPECT_EQ(std::tie(got->x, got->y, got->width, got->height),
              std::tie(r.grabbed.x, r.grabbed.y, r.grabbed.width, r.grabbed.height))
        << r.name;
  }
  EXPECT_FALSE(region_capture_item(CaptureItem::of_window(42), {0, 0, 10, 10}));
}

TEST(CameraPauses, ActiveTimeAndLengthOfEachPause) {
  const double f = 1e9;
  const int64_t first = 10'000'000'000;
  // Two pauses of 2 s after 3 s and 5 s of recorded time.
  const PauseList pauses = {{first + 3'000'000'000, first + 5'000'000'000},
                            {first + 7'000'000'000, first + 9'000'000'000}};
  const auto got = camera_pauses(pauses, first, f);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(got[0].first, 3.0);
  EXPECT_DOUBLE_EQ(got[0].second, 2.0);
  EXPECT_DOUBLE_EQ(got[1].first, 5.0);
  EXPECT_DOUBLE_EQ(got[1].second, 2.0);
}

// ---- the finishing, with the real encoder, remux and mix behind the scripted loop ----

// A sound segment whose WAV file holds 2 s of a tone (or, `broken`, bytes no reader takes).
class WavAudio final : public AudioWorker {
 public:
  WavAudio(fs::path p, uint64_t start, bool broken) : path_(std::move(p)), start_(start), broken_(broken) {}
  Result<audio::AudioTrack> stop() override {
    if (!audio::store_segment_start(path_, start_)) return fail("stamp");  // as the capture thread does
    if (broken_) {
      std::FILE* f = std::fopen(path_.c_str(), "wb");
      std::fputs("not a wav", f);
      std::fclose(f);
      return audio::AudioTrack{path_, start_, 96000, 48000, 2};
    }
    auto wav = audio::create_wav(path_, 48000, 2);
    if (!wav) return std::unexpected(wav.error());
    std::vector<uint8_t> bytes(96000 * 4);
    for (size_t i = 0; i < 96000; ++i) {
      const int16_t v = static_cast<int16_t>(8000 * std::sin(double(i) * 2 * 3.14159265 * 440 / 48000));
      for (int c = 0; c < 2; ++c) std::memcpy(&bytes[i * 4 + c * 2], &v, 2);
    }
    if (auto st = audio::append_samples(*wav, bytes); !st) return std::unexpected(st.error());
    auto frames = audio::finalize_wav(std::move(*wav));
    if (!frames) return std::unexpected(frames.error());
    return audio::AudioTrack{path_, start_, *frames, 48000, 2};
  }

 private:
  fs::path path_;
  uint64_t start_;
  bool broken_;
};

int audio_stream_count(const fs::path& file) {
  process::SpawnOptions o;
  o.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-i", file.native()};
  o.err = process::Stdio::Pipe;
  auto r = process::run(o);
  int n = 0;
  if (!r) return -1;
  for (auto line : split_lines(r->err))
    if (line.find("Stream #") != std::string_view::npos && line.find(": Audio:") != std::string_view::npos)
      ++n;
  return n;
}

// A take of 1.5 s from the scripted source through the real encoder, remux and mix; without sound
// or input readings until a test gives them.
struct ScriptedTake {
  ScriptClock clock;
  ScriptedSource source;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  RecordingDeps deps = real_recording_deps(platform::CaptureItem::monitor(0, 0, 16, 8));
  ScriptedTake() {
    source.clock = &clock;
    source.period = 33'333'333;
    clock.at(kT0 + 1500 * kMs, [this] { stop->store(true); });
    deps.clock = &clock;
    deps.start_capture = capture_from(source);
    deps.start_sampler = [] {
      input::InputSampler s;
      s.samples = std::make_shared<input::SampleList>();
      return s;
    };
  }
};

TEST(Finish, FileOutcomesOfTheVideoAndTheSound) {
  struct Outcome {
    const char* name;
    bool sys, mic, broken;
    uint64_t audio_tracks;
    bool wavs_left;
    bool remux_fails = false;   // (as on a full disk) the fragmented file is then the take
    bool rec_vanishes = false;  // removed by someone else while recording: the take fails
  };
  const Outcome outcomes[] = {
      {"no_sound", false, false, false, 0, false},
      {"system_sound_only", true, false, false, 1, false},
      {"microphone_only", false, true, false, 2, false},
      {"mix_fails", true, true, true, 0, true},
      {"remux_fails", false, false, false, 0, false, true},
      // The mix copies the picture from the fragmented file itself: no remux to fail.
      {"remux_fails_with_sound", true, true, false, 2, false, true},
      {"recording_vanishes", true, false, false, 0, true, false, true},
  };
  for (const Outcome& c : outcomes) {
    SCOPED_TRACE(c.name);
    const fs::path dir = scratch() / (std::string("finish_") + c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    // ffmpeg itself, but for the remux of the fragmented file when the case says so.
    const fs::path ffmpeg = dir / "ffmpeg";
    morvix::testing::write_executable(
        ffmpeg, std::string("#!/bin/sh\n") +
                    (c.remux_fails ? "case \"$*\" in *'.rec.mp4 -c copy -movflags'*) exit 1 ;; esac\n" : "") +
                    "exec /usr/bin/ffmpeg \"$@\"\n");
    ScriptedTake take;
    auto& deps = take.deps;
    deps.start_audio = [&](const fs::path& wav, bool) -> std::unique_ptr<AudioWorker> {
      return std::make_unique<WavAudio>(wav, take.clock.now(), c.broken);
    };
    if (c.rec_vanishes) {
      // Another process removes the fragmented file while the take runs (seen at the stop).
      deps.start_encoder = [real = deps.start_encoder, &dir](
                               const fs::path& ffmpeg,
                               const media::EncoderArgs& a) -> Result<std::unique_ptr<FrameSink>> {
        struct Vanishing final : FrameSink {
          std::unique_ptr<FrameSink> inner;
          fs::path file;
          Status write(uint64_t stamp, std::span<const uint8_t> f) override { return inner->write(stamp, f); }
          Result<bool> pump(uint64_t deadline) override { return inner->pump(deadline); }
          Result<uint64_t> finish() override {
            auto n = inner->finish();
            fs::remove(file);
            return n;
          }
        };
        auto sink = std::make_unique<Vanishing>();
        sink->inner = MORVIX_TRY(real(ffmpeg, a));
        sink->file = dir / "capture.rec.mp4";
        return sink;
      };
    }
    RecordOptions o;
    o.ffmpeg = ffmpeg;
    o.stop = take.stop;
    o.system_audio = c.sys;
    o.mic = c.mic;
    auto r = run_recording(std::move(deps), 16, 8, 0, 0, dir / "capture.mp4", o);
    if (c.rec_vanishes) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "录制文件不见了：" + (dir / "capture.rec.mp4").string());
      EXPECT_FALSE(fs::exists(dir / "capture.mp4"));
      EXPECT_TRUE(fs::exists(dir / "capture.sys0.wav"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->frames, 90u);  // slots 0..89: the one due at 1500 ms comes with the stop
    EXPECT_EQ(r->audio_tracks, c.audio_tracks);
    EXPECT_EQ(audio_stream_count(dir / "capture.mp4"), int(c.audio_tracks));
    EXPECT_GT(r->file_bytes, 0u);
    EXPECT_EQ(r->file_bytes, fs::file_size(dir / "capture.mp4"));
    EXPECT_FALSE(fs::exists(dir / "capture.rec.mp4"));
    EXPECT_FALSE(fs::exists(dir / "capture.video.mp4"));
    EXPECT_EQ(fs::exists(dir / "capture.sys0.wav"), c.wavs_left && c.sys);
    EXPECT_EQ(fs::exists(dir / "capture.mic0.wav"), c.wavs_left && c.mic);
    EXPECT_TRUE(fs::exists(dir / "capture.events.json"));
    // The time base and the segment stamps that the recovery would need are gone with the sound.
    EXPECT_FALSE(fs::exists(dir / "capture.clock.json"));
    EXPECT_EQ(fs::exists(dir / "capture.sys0.start.json"), c.wavs_left && c.sys);
  }
}

TEST(Finish, EventsDocumentThatCannotBeWrittenFailsTheTakeAfterTheVideo) {
  const fs::path dir = scratch() / "finish_events_blocked";
  fs::remove_all(dir);
  fs::create_directories(dir / "capture.events.json");  // a folder where the file should go
  ScriptClock clock;
  ScriptedSource source;
  source.clock = &clock;
  source.period = 33'333'333;
  RecordingDeps deps = real_recording_deps(platform::CaptureItem::monitor(0, 0, 16, 8));
  deps.clock = &clock;
  deps.start_capture = capture_from(source);
  deps.start_sampler = [] { return input::InputSampler{}; };
  RecordOptions o;
  o.ffmpeg = "/usr/bin/ffmpeg";
  o.max_duration = clamp_max_duration(1);
  auto r = run_recording(std::move(deps), 16, 8, 0, 0, dir / "capture.mp4", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "写入事件文件失败：" + (dir / "capture.events.json").string());
  EXPECT_NE(r.error().cause(), nullptr);
  EXPECT_TRUE(fs::exists(dir / "capture.mp4"));
}

// A segment written as the capture thread writes it: stamp, header and samples from the start,
// the lengths in the header only at the stop.
class StreamingWav final : public AudioWorker {
 public:
  StreamingWav(const fs::path& path, uint64_t start) : path_(path), start_(start) {
    EXPECT_TRUE(audio::store_segment_start(path, start));
    auto wav = audio::create_wav(path, 44100, 1);
    EXPECT_TRUE(wav);
    if (!wav) return;
    wav_ = std::move(*wav);
    std::vector<uint8_t> bytes(2 * 44100 * 2);
    for (size_t i = 0; i < bytes.size() / 2; ++i) {
      const auto v = static_cast<int16_t>(8000 * std::sin(double(i) * 2 * M_PI * 440 / 44100));
      std::memcpy(&bytes[i * 2], &v, 2);
    }
    EXPECT_TRUE(audio::append_samples(wav_, bytes));
  }
  Result<audio::AudioTrack> stop() override {
    auto frames = MORVIX_TRY(audio::finalize_wav(std::move(wav_)));
    return audio::AudioTrack{path_, start_, frames, 44100, 1};
  }

 private:
  fs::path path_;
  uint64_t start_;
  audio::WavFile wav_;
};

// Whether a process of group `pgid` still runs (a zombie does not).
bool group_runs(pid_t pgid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto stat = read_file(e.path() / "stat", 4096);
    if (!stat) continue;
    const size_t paren = stat->rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, group = 0;
    if (std::sscanf(stat->c_str() + paren + 1, " %c %d %d", &state, &ppid, &group) == 3 && group == pgid &&
        state != 'Z' && state != 'X')
      return true;
  }
  return false;
}

// The process is killed at each step of the finishing; whatever it left, the recovery makes a
// take of it with its picture and its sounds, and nothing of the take's making stays behind. A
// take with sound mixes straight from the fragmented file; one without is its remuxed picture.
// (Two tests, with and without sound, so that each stays within a loaded machine's test time.)
void kill_at_each_step(bool sound, std::initializer_list<const char*> steps) {
  for (const char* step : steps) {
    SCOPED_TRACE(std::string(step) + (sound ? " (sound)" : " (no sound)"));
    const fs::path projects = scratch() / "finish_killed";
    const fs::path dir = projects / "take";
    fs::remove_all(projects);
    fs::create_directories(dir);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setpgid(0, 0);
      ScriptedTake take;
      // Its pictures reach the muxer while it records, as in a real take: what the process
      // held when it was killed is lost with it, but not the take.
      take.clock.real_time = true;
      auto& deps = take.deps;
      deps.start_audio = [&](const fs::path& wav, bool) -> std::unique_ptr<AudioWorker> {
        return std::make_unique<StreamingWav>(wav, take.clock.now());
      };
      // The mix during the take starts once the take holds a second of picture (whose fragments
      // are in the file), and the take stops once that mix runs.
      deps.start_live_mix = [](const fs::path& ffmpeg, std::span<const audio::AudioSegment> sys,
                               std::span<const audio::AudioSegment> mic, const fs::path& out) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return audio::LiveMix::start(ffmpeg, sys, mic, out);
      };
      auto live_started = std::make_shared<std::atomic<bool>>(false);
      deps.at_finish_step = [step, live_started](std::string_view at) {
        if (at == step) ::raise(SIGKILL);
        if (at == "live mix started") live_started->store(true);
      };
      RecordOptions o;
      o.ffmpeg = "/usr/bin/ffmpeg";
      o.stop = sound ? live_started : take.stop;
      // (A mix during the take that never starts would let the take run to its maximum.)
      o.max_duration = clamp_max_duration(30);
      o.system_audio = sound;
      o.mic = sound;
      (void)run_recording(std::move(deps), 16, 8, 0, 0, dir / "capture.mp4", o);
      ::_exit(3);  // the step never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Its encoder dies with it; the recovery runs once nothing of the take writes any more.
    while (group_runs(child)) ::usleep(10'000);

    (void)recover_projects("/usr/bin/ffmpeg", projects, {});
    const fs::path take = dir / "capture.mp4";
    ASSERT_TRUE(fs::exists(take));
    EXPECT_EQ(audio_stream_count(take), sound ? 2 : 0);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // A kill after the events document was written leaves the length kept beside it, which is
    // that document's.
    if (std::erase(left, "capture.length.json")) {
      auto doc = timeline::read_events_doc(read_file(dir / "capture.events.json").value_or(""));
      ASSERT_TRUE(doc);
      EXPECT_EQ(timeline::read_take_length(take), timeline::take_seconds(*doc));
    }
    EXPECT_EQ(left, (std::vector<std::string>{"capture.events.json", "capture.mp4"}));
  }
}

// A take with sound is stopped once its mix during the take runs: that mix has just started at
// the first step (the take still records), runs at the next three and has its streams encoded
// at the fifth. What it leaves must go too.
TEST(Finish, AKillAtAnyStepLeavesATakeTheRecoveryRebuildsWithItsSound) {
  kill_at_each_step(true, {"live mix started", "workers stopped", "video encoded", "sound stopped",
                           "live streams encoded", "sound mixed", "events written", "committed"});
}

TEST(Finish, AKillAtAnyStepLeavesASilentTakeTheRecoveryRebuilds) {
  kill_at_each_step(false,
                    {"workers stopped", "video encoded", "events written", "video copied", "committed"});
}

// Audio stream `stream` of `file` decoded to mono 48 kHz.
std::vector<double> decoded_sound(const fs::path& file, int stream) {
  process::SpawnOptions o;
  o.argv = {"/usr/bin/ffmpeg", "-v", "error", "-i", file.native(), "-map", "0:a:" + std::to_string(stream)};
  for (const char* a : {"-ac", "1", "-ar", "48000", "-f", "s16le", "-"}) o.argv.push_back(a);
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  auto r = process::run(o);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().full());
  std::vector<double> x;
  if (!r) return x;
  for (size_t i = 0; i + 2 <= r->out.size(); i += 2) {
    int16_t v;
    std::memcpy(&v, r->out.data() + i, 2);
    x.push_back(v / 32768.0);
  }
  return x;
}

// Power of `hz` in x (Goertzel), normalised by its length.
double tone_power(const std::vector<double>& x, double hz) {
  const double coeff = 2 * std::cos(2 * M_PI * hz / 48000);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double n = static_cast<double>(x.size());
  return x.empty() ? 0 : (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n);
}

// The sound of a take reaches capture.mp4 whichever way it is mixed: while the take records, or
// after it when the take paused or the mix during it failed.
TEST(Finish, ATakeEndsWithItsSoundMixedDuringOrAfterIt) {
  struct Case {
    const char* name;
    bool pause;
    const char* live_ffmpeg;  // null: the real one
    bool live_used;
  };
  const Case cases[] = {
      {"mixed during the take", false, nullptr, true},
      {"paused", true, nullptr, false},
      {"live mix whose ffmpeg fails", false, "/bin/false", false},
      {"live mix that cannot start", false, "/nonexistent/ffmpeg", false},
      // Its graph hands on a quarter of a second of sound, then ends; the encoders run on.
      {"live mix whose graph ends half-way", false, "half-way", false},
  };
  const fs::path half_way = scratch() / "live_graph_half_way";
  morvix::testing::write_executable(
      half_way,
      "#!/bin/sh\n"
      "case \"$*\" in *-filter_complex*) /usr/bin/ffmpeg \"$@\" | head -c 96000; exit 1 ;; esac\n"
      "exec /usr/bin/ffmpeg \"$@\"\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = scratch() / "finish_live";
    fs::remove_all(dir);
    fs::create_directories(dir);
    ScriptedTake take;
    auto pause = std::make_shared<std::atomic<bool>>(false);
    if (c.pause) {
      take.clock.at(kT0 + 500 * kMs, [pause] { pause->store(true); });
      take.clock.at(kT0 + 800 * kMs, [pause] { pause->store(false); });
    }
    auto& deps = take.deps;
    deps.start_audio = [&](const fs::path& wav, bool) -> std::unique_ptr<AudioWorker> {
      return std::make_unique<StreamingWav>(wav, take.clock.now());
    };
    if (c.live_ffmpeg) {
      deps.start_live_mix =
          [ffmpeg = std::string_view(c.live_ffmpeg) == "half-way" ? half_way : fs::path(c.live_ffmpeg)](
              const fs::path&, std::span<const audio::AudioSegment> sys,
              std::span<const audio::AudioSegment> mic,
              const fs::path& out) { return audio::LiveMix::start(ffmpeg, sys, mic, out); };
    }
    std::vector<std::string> steps;
    deps.at_finish_step = [&steps](std::string_view at) { steps.emplace_back(at); };
    RecordOptions o;
    o.ffmpeg = "/usr/bin/ffmpeg";
    o.stop = take.stop;
    o.pause = pause;
    o.system_audio = true;
    o.mic = true;
    auto r = run_recording(std::move(deps), 16, 8, 0, 0, dir / "capture.mp4", o);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->audio_tracks, 2u);
    EXPECT_EQ(audio_stream_count(dir / "capture.mp4"), 2);
    auto seen = [&](const char* step) { return std::find(steps.begin(), steps.end(), step) != steps.end(); };
    EXPECT_EQ(seen("live streams encoded"), c.live_used);
    EXPECT_TRUE(seen("sound mixed"));
    for (int stream : {0, 1}) {
      const auto x = decoded_sound(dir / "capture.mp4", stream);
      EXPECT_NEAR(static_cast<double>(x.size()) / 48000, c.pause ? 1.2 : 1.5, 0.05) << stream;
      EXPECT_GT(
          tone_power(std::vector<double>(x.begin(), x.begin() + std::min<size_t>(x.size(), 19200)), 440),
          1e-4)
          << stream;
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"capture.events.json", "capture.length.json", "capture.mp4"}));
  }
}

// The sampler runs on while the camera and the encoder finish: the take's cursor still ends with
// its last picture, so the editor shows no take longer than its video.
TEST(Finish, NoCursorSampleAfterTheLastPicture) {
  const fs::path dir = scratch() / "finish_cursor_end";
  fs::remove_all(dir);
  fs::create_directories(dir);
  ScriptedTake take;
  auto& deps = take.deps;
  deps.start_sampler = [] {
    input::InputSampler s;
    s.samples = std::make_shared<input::SampleList>();
    // Readings every 10 ms up to 4 s, each elsewhere, and a click 1 s after the stop.
    for (int64_t k = 0; k <= 400; ++k)
      s.samples->samples.push_back({static_cast<int64_t>(kT0) + k * 10'000'000, int32_t(k % 16), 1, 0});
    s.samples->samples[250].buttons = 1;
    return s;
  };
  RecordOptions o;
  o.ffmpeg = "/usr/bin/ffmpeg";
  o.stop = take.stop;
  auto r = run_recording(std::move(deps), 16, 8, 0, 0, dir / "capture.mp4", o);
  ASSERT_TRUE(r) << r.error().full();
  auto doc = timeline::read_events_doc(*read_file(dir / "capture.events.json"));
  ASSERT_TRUE(doc) << doc.error().full();
  ASSERT_FALSE(doc->samples.empty());
  const auto seconds = media::container_seconds("/usr/bin/ffmpeg", dir / "capture.mp4");
  ASSERT_TRUE(seconds);
  EXPECT_NEAR(*seconds, 1.5, 0.01);
  EXPECT_LE(doc->samples.back().t, *seconds + 1e-6);
  EXPECT_GT(doc->samples.back().t, *seconds - 0.1);
  EXPECT_TRUE(doc->clicks.empty());
  EXPECT_EQ(r->cursor_points, doc->samples.size());
}

}  // namespace
}  // namespace morvix::capture
