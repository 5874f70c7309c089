// The rebuild of interrupted takes on real fragmented files made by ffmpeg, the frame-size probe
// on ffmpeg's own description texts, and the start-up pass that the program runs.
#include "morvix/capture/recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/headless_app.h"
#include "commands/record_commands.h"
#include "commands/recording_state.h"
#include "morvix/audio.h"
#include "morvix/capture/recording.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/process.h"
#include "morvix/timeline/take_folder.h"
#include "run_tool.h"
#include "temp_dir.h"
#include "test_transport.h"

namespace morvix::capture {
namespace {

namespace fs = std::filesystem;

using ::morvix::testing::kFfmpeg;

// A fragmented MP4 as the encoder writes it while recording.
void make_fragmented(const fs::path& out, int width, int height, double seconds) {
  process::SpawnOptions o;
  o.argv = {kFfmpeg,     "-v",
            "error",     "-y",
            "-f",        "lavfi",
            "-i",        "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30",
            "-t",        std::to_string(seconds),
            "-c:v",      "libx264",
            "-preset",   "ultrafast",
            "-g",        "30",
            "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
            out.native()};
  o.err = process::Stdio::Pipe;
  auto r = process::run(o);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message());
}

int decoded_frames(const fs::path& file) {
  process::SpawnOptions o;
  o.argv = {kFfmpeg, "-v", "error", "-i", file.native(), "-map", "0:v:0", "-f", "framemd5", "-"};
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  auto r = process::run(o);
  if (!r || !r->status.success()) return -1;
  int n = 0;
  for (auto line : split_lines(r->out))
    if (!line.starts_with("#")) ++n;
  return n;
}

void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    projects_ = morvix::testing::process_temp_dir() /
                ("recovery_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(projects_);
    fs::create_directories(projects_);
  }
  fs::path folder(const std::string& name) {
    fs::create_directories(projects_ / name);
    return projects_ / name;
  }
  fs::path projects_;
};

TEST_F(Recovery, RebuildsUnfinishedTakesAndLeavesTheRestAlone) {
  const fs::path unfinished = folder("1000");
  make_fragmented(unfinished / "capture.rec.mp4", 1280, 720, 2.0);
  write(unfinished / "capture.sys0.wav", "RIFF");
  write(unfinished / "capture.mic0.wav", "RIFF");
  write(unfinished / "capture.sys1.wav", "RIFF");

  const fs::path with_events = folder("1001");
  make_fragmented(with_events / "capture.rec.mp4", 320, 240, 1.0);
  write(with_events / "capture.events.json", "{ \"kept\": true }");

  const fs::path complete = folder("1002");
  make_fragmented(complete / "capture.rec.mp4", 320, 240, 1.0);
  write(complete / "capture.mp4", "finished");

  const fs::path empty_rec = folder("1003");
  write(empty_rec / "capture.rec.mp4", "");

  const fs::path video_only = folder("1004");  // a stop that ended between remux and mix
  write(video_only / "capture.video.mp4", "video");

  const fs::path skipped = folder("1005");
  make_fragmented(skipped / "capture.rec.mp4", 320, 240, 1.0);
  write(projects_ / "a-file", "x");

  const uint64_t count =
      recover_projects(kFfmpeg, projects_, [&](const fs::path& dir) { return dir == skipped; });
  EXPECT_EQ(count, 2u);

  EXPECT_TRUE(fs::exists(unfinished / "capture.mp4"));
  EXPECT_EQ(decoded_frames(unfinished / "capture.mp4"), 60);
  EXPECT_EQ(read_file(unfinished / "capture.events.json").value(),
            R"({"version":1,"sample_hz":120,"frame":{"width":1280,"height":720},)"
            R"("window":{"left":0,"top":0,"width":1280,"height":720},"samples":[],"clicks":[]})");
  for (const char* gone :
       {"capture.rec.mp4", "capture.sys0.wav", "capture.mic0.wav", "capture.sys1.wav", "capture.recover.mp4"})
    EXPECT_FALSE(fs::exists(unfinished / gone)) << gone;

  EXPECT_EQ(read_file(with_events / "capture.events.json").value(), "{ \"kept\": true }");
  EXPECT_TRUE(fs::exists(with_events / "capture.mp4"));

  EXPECT_EQ(read_file(complete / "capture.mp4").value(), "finished");
  EXPECT_TRUE(fs::exists(complete / "capture.rec.mp4"));

  EXPECT_FALSE(fs::exists(empty_rec / "capture.mp4"));
  EXPECT_FALSE(fs::exists(empty_rec / "capture.recover.mp4"));
  EXPECT_FALSE(fs::exists(empty_rec / "capture.events.json"));
  EXPECT_TRUE(fs::exists(empty_rec / "capture.rec.mp4"));

  EXPECT_FALSE(fs::exists(video_only / "capture.mp4"));
  EXPECT_FALSE(fs::exists(skipped / "capture.mp4"));

  // The next start finds nothing more to do.
  EXPECT_EQ(recover_projects(kFfmpeg, projects_, [&](const fs::path& dir) { return dir == skipped; }), 0u);
}

TEST_F(Recovery, NothingWithoutFfmpegOrProjects) {
  const fs::path d = folder("1000");
  make_fragmented(d / "capture.rec.mp4", 320, 240, 1.0);
  EXPECT_EQ(recover_projects(projects_ / "no-ffmpeg", projects_, nullptr), 0u);
  EXPECT_EQ(recover_projects("ffmpeg", projects_, nullptr), 0u);  // a bare name is looked for here only
  EXPECT_FALSE(fs::exists(d / "capture.mp4"));
  EXPECT_EQ(recover_projects(kFfmpeg, projects_ / "missing", nullptr), 0u);
}

// A WAV as a killed capture thread leaves it: samples written, the header still that of an empty
// file. `tone` Hz (0: silence) for `seconds` at 48 kHz stereo.
void write_cut_wav(const fs::path& p, double seconds, double tone) {
  auto wav = audio::create_wav(p, 48000, 2);
  ASSERT_TRUE(wav);
  const size_t frames = static_cast<size_t>(seconds * 48000);
  std::vector<uint8_t> bytes(frames * 4);
  for (size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(tone == 0 ? 0 : 9000 * std::sin(double(i) * 2 * M_PI * tone / 48000));
    for (int c = 0; c < 2; ++c) std::memcpy(&bytes[i * 4 + c * 2], &v, 2);
  }
  ASSERT_TRUE(audio::append_samples(*wav, bytes));
}  // closed without finalize_wav

// Mean volume of a file's first audio stream in dB, from ffmpeg's volumedetect.
double mean_volume(const fs::path& file, int stream) {
  process::SpawnOptions o;
  o.argv = {kFfmpeg, "-hide_banner", "-i", file.native(), "-map", "0:a:" + std::to_string(stream),
            "-af",   "volumedetect", "-f", "null",        "-"};
  o.err = process::Stdio::Pipe;
  auto r = process::run(o);
  if (!r) return 0;
  const size_t at = r->err.find("mean_volume: ");
  if (at == std::string::npos) return 0;
  return std::stod(r->err.substr(at + 13));
}

double audio_seconds(const fs::path& file) {
  process::SpawnOptions o;
  o.argv = {kFfmpeg, "-v", "error", "-i",        file.native(), "-map",
            "0:a:0", "-f", "null",  "-progress", "pipe:1",      "-"};
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  auto r = process::run(o);
  double s = 0;
  if (!r) return s;
  for (auto line : split_lines(r->out))
    if (line.starts_with("out_time_us=")) s = std::stod(std::string(line.substr(12))) / 1e6;
  return s;
}

// A take killed while recording, with its time base and the start stamps of its segments: the
// rebuilt take has the sound of both sources laid over the whole picture, and nothing of the
// segments is left. The microphone has two segments around a pause of one second.
TEST_F(Recovery, RebuildsTheSoundFromStampedSegments) {
  const fs::path d = folder("3000");
  make_fragmented(d / "capture.rec.mp4", 320, 240, 3.0);
  const uint64_t first = 50'000'000'000;
  const uint64_t s = 1'000'000'000;
  ASSERT_TRUE(store_take_clock(d / "capture.mp4", {first, {{first + s, first + 2 * s}}}));
  // System sound from half a second before the first frame, a tone all the way.
  write_cut_wav(d / "capture.sys0.wav", 3.5, 440);
  ASSERT_TRUE(audio::store_segment_start(d / "capture.sys0.wav", first - s / 2));
  // Microphone: one second, the pause, then the rest after the resume.
  write_cut_wav(d / "capture.mic0.wav", 1.0, 660);
  ASSERT_TRUE(audio::store_segment_start(d / "capture.mic0.wav", first));
  write_cut_wav(d / "capture.mic1.wav", 2.0, 660);
  ASSERT_TRUE(audio::store_segment_start(d / "capture.mic1.wav", first + 2 * s));
  // A finishing killed during its mix leaves the streams it had encoded so far.
  write(d / ".capture.mix.mp4.a0.m4a", "mixed");
  write(d / ".capture.mix.mp4.a1.m4a", "microphone");

  ASSERT_EQ(recover_projects(kFfmpeg, projects_, nullptr), 1u);
  const fs::path take = d / "capture.mp4";
  EXPECT_EQ(decoded_frames(take), 90);
  EXPECT_NEAR(audio_seconds(take), 3.0, 0.1);
  EXPECT_GT(mean_volume(take, 0), -30.0);  // the mix
  EXPECT_GT(mean_volume(take, 1), -30.0);  // the microphone alone
  for (const char* gone :
       {"capture.rec.mp4", "capture.recover.mp4", "capture.sys0.wav", "capture.mic0.wav", "capture.mic1.wav",
        "capture.sys0.start.json", "capture.mic0.start.json", "capture.mic1.start.json", "capture.clock.json",
        ".capture.mix.mp4", ".capture.mix.mp4.a0.m4a", ".capture.mix.mp4.a1.m4a"})
    EXPECT_FALSE(fs::exists(d / gone)) << gone;
}

// A paused take leaves one segment per source for each stretch between pauses. When its sound
// cannot be placed (no time base, or no segment with a start stamp), the rebuilt take has none,
// and every segment goes with its stamp: none is left behind to be mistaken for sound of the take.
TEST_F(Recovery, UnplaceableSegmentsOfAPausedTakeAllGo) {
  struct Case {
    const char* name;
    bool clock;
    bool stamps;
  };
  const Case cases[] = {{"no time base", false, true}, {"no start stamps", true, false}};
  const uint64_t first = 50'000'000'000;
  int n = 4000;
  for (const Case& c : cases) {
    const fs::path d = folder(std::to_string(n++));
    make_fragmented(d / "capture.rec.mp4", 320, 240, 1.0);
    if (c.clock) {
      ASSERT_TRUE(store_take_clock(d / "capture.mp4", {first, {{first + 1, first + 2}}}));
    }
    for (const char* wav : {"capture.sys0.wav", "capture.sys1.wav", "capture.sys2.wav", "capture.mic0.wav",
                            "capture.mic1.wav"}) {
      write_cut_wav(d / wav, 0.2, 440);
      if (c.stamps) {
        ASSERT_TRUE(audio::store_segment_start(d / wav, first));
      }
    }
    write(d / "capture.sysx.wav", "not a segment");
    ASSERT_EQ(recover_projects(kFfmpeg, projects_, nullptr), 1u) << c.name;
    EXPECT_EQ(decoded_frames(d / "capture.mp4"), 30) << c.name;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"capture.events.json", "capture.mp4", "capture.sysx.wav"}))
        << c.name;
  }
}

// A take killed before the encoder's first fragment left a fragmented file with its header alone,
// its sound, the streams of its mix during the take and the time base. There is no picture to
// rebuild: nothing of it stays, its folder neither, and nothing is counted as rebuilt.
TEST_F(Recovery, ATakeKilledBeforeItsFirstFragmentLeavesNothing) {
  const fs::path d = folder("4500");
  make_fragmented(d / "capture.rec.mp4", 320, 240, 1.0);
  {
    auto bytes = read_file(d / "capture.rec.mp4");
    ASSERT_TRUE(bytes);
    const size_t moof = bytes->find("moof");
    ASSERT_NE(moof, std::string::npos);
    write(d / "capture.rec.mp4", std::string_view(*bytes).substr(0, moof - 4));
  }
  const uint64_t first = 50'000'000'000;
  ASSERT_TRUE(store_take_clock(d / "capture.mp4", {first, {}}));
  for (const char* wav : {"capture.sys0.wav", "capture.mic0.wav"}) {
    write_cut_wav(d / wav, 0.3, 440);
    ASSERT_TRUE(audio::store_segment_start(d / wav, first));
  }
  write(d / "capture.mp4.live0.m4a", "mixed so far");
  write(d / "capture.mp4.live1.m4a", "microphone so far");

  EXPECT_EQ(recover_projects(kFfmpeg, projects_, nullptr), 0u);
  EXPECT_FALSE(fs::exists(d));
}

// Folders that are not an interrupted take of ours to rebuild, even though they hold a
// capture.rec.mp4 without capture.mp4: one whose take another process records now (it holds the
// folder's lock), a symlink to a folder outside, and a FIFO in place of the fragmented file. None
// is touched and the pass does not hang; the locked one is rebuilt once its holder is gone.
TEST_F(Recovery, LockedSymlinkedAndFifoFoldersAreLeftAlone) {
  const fs::path sample = projects_ / "sample.rec.mp4";
  make_fragmented(sample, 320, 240, 1.0);
  const fs::path locked = folder("2000");
  fs::copy_file(sample, locked / "capture.rec.mp4");
  write(locked / "capture.sys0.wav", "RIFF");
  // One process holds the lock, as a recorder does: the shell locks its own descriptor and becomes
  // cat, so killing it frees the lock at once. (flock's command runs in a child that still holds
  // the lock until it gets round to closing it, and a held-off -n attempt gives up for good.)
  auto holder = process::Child::spawn(
      {.argv = {"sh", "-c", "exec 9<\"$1\" && flock 9 && exec cat", "sh", locked.string()},
       .in = process::Stdio::Pipe});
  ASSERT_TRUE(holder);
  while (timeline::take::try_lock_take(locked)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const fs::path outside = morvix::testing::process_temp_dir() / "recovery_outside";
  fs::remove_all(outside);
  fs::create_directories(outside);
  fs::copy_file(sample, outside / "capture.rec.mp4");
  write(outside / "capture.sys0.wav", "RIFF");
  fs::create_directory_symlink(outside, projects_ / "2001");

  const fs::path fifo = folder("2002");
  ASSERT_EQ(::mkfifo((fifo / "capture.rec.mp4").c_str(), 0600), 0);

  EXPECT_EQ(recover_projects(kFfmpeg, projects_, nullptr), 0u);
  EXPECT_FALSE(fs::exists(locked / "capture.mp4"));
  EXPECT_TRUE(fs::exists(locked / "capture.rec.mp4"));
  EXPECT_TRUE(fs::exists(locked / "capture.sys0.wav"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
  EXPECT_TRUE(fs::exists(outside / "capture.sys0.wav"));
  EXPECT_FALSE(fs::exists(fifo / "capture.mp4"));

  holder->kill();  // as a killed recorder: the kernel releases the lock
  // ... once flock's forked child, too, has closed its copy of the descriptor before exec'ing cat,
  // which on a busy machine can come after the parent's death.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!timeline::take::try_lock_take(locked) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(recover_projects(kFfmpeg, projects_, nullptr), 1u);
  EXPECT_EQ(decoded_frames(locked / "capture.mp4"), 30);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
}

// The pass at start-up leaves alone the folder of the take that records now and folders named at
// or after this process's start, which only takes of this run can have.
TEST_F(Recovery, StartUpPassSkipsTheRunningTakeAndThisRunsFolders) {
  using namespace commands;
  const fs::path data = projects_ / "data";
  setenv("LOCALAPPDATA", data.c_str(), 1);
  const fs::path projects = data / "MorvixApp" / "projects";
  fs::create_directories(projects);
  const fs::path sample = projects_ / "sample.rec.mp4";
  make_fragmented(sample, 320, 240, 1.0);
  for (const auto& name : {std::to_string(1000), std::to_string(process_start_seconds() + 5)}) {
    fs::create_directories(projects / name);
    fs::copy_file(sample, projects / name / "capture.rec.mp4");
  }

  EventLog events;
  auto app = std::make_shared<HeadlessApp>(events.sink());
  // A take of this run whose folder is named like an old one (the wall clock was set back).
  RecordHooks hooks = default_record_hooks();
  hooks.wall_seconds = [] { return int64_t{999}; };
  hooks.resolve = [](const RecordTarget&) -> Result<ResolvedTarget> { return ResolvedTarget{}; };
  hooks.run = [&](const ResolvedTarget&, const fs::path& output,
                  const RecordOptions& o) -> Result<RecordResult> {
    fs::copy_file(sample, side_file(output, ".rec.mp4"));
    while (!o.stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return RecordResult{};
  };
  ASSERT_TRUE(
      start_record(app, RecordTarget{RecordTarget::Monitor{"M"}}, 10, false, false, std::nullopt, hooks));
  while (!fs::exists(projects / "999" / "capture.rec.mp4"))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));

  recover_interrupted(app);
  EXPECT_TRUE(fs::exists(projects / "1000" / "capture.mp4"));
  EXPECT_FALSE(fs::exists(projects / "999" / "capture.mp4"));
  EXPECT_FALSE(fs::exists(projects / std::to_string(process_start_seconds() + 5) / "capture.mp4"));
  EXPECT_EQ(events.all(), (std::vector<RecordedEvent>{{"recovery-done", R"({"count":1})"}}));
  ASSERT_TRUE(stop_record_body(app->state()));
  ASSERT_TRUE(app->wait_jobs_idle(10'000));
  unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace morvix::capture
