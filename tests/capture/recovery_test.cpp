// The rebuild of interrupted takes on real fragmented files made by ffmpeg, the frame-size probe
// on ffmpeg's own description texts, and the start-up pass that the program runs.
#include "morvix/capture/recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
#include "morvix/common.h"
#include "morvix/process.h"
#include "morvix/timeline/take_folder.h"
#include "process_temp_dir.h"

namespace morvix::capture {
namespace {

namespace fs = std::filesystem;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";

// A fragmented MP4 as the encoder writes it while recording.
void make_fragmented(const fs::path& out, int width, int height, double seconds) {
  process::SpawnOptions o;
  o.argv = {kFfmpeg.native(),
            "-v",
            "error",
            "-y",
            "-f",
            "lavfi",
            "-i",
            "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30",
            "-t",
            std::to_string(seconds),
            "-c:v",
            "libx264",
            "-preset",
            "ultrafast",
            "-g",
            "30",
            "-movflags",
            "+frag_keyframe+empty_moov+default_base_moof",
            out.native()};
  o.err = process::Stdio::Pipe;
  auto r = process::run(o);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message());
}

int decoded_frames(const fs::path& file) {
  process::SpawnOptions o;
  o.argv = {kFfmpeg.native(), "-v", "error", "-i", file.native(), "-map", "0:v:0", "-f", "framemd5", "-"};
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

TEST(FrameSizeProbe, FirstQualifyingTokenOfAVideoLine) {
  struct Case {
    const char* text;
    std::optional<std::pair<uint32_t, uint32_t>> size;
  };
  using P = std::pair<uint32_t, uint32_t>;
  const Case cases[] = {
      {"  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 1280x720 [SAR "
       "1:1 "
       "DAR 16:9], 30 fps\n",
       P{1280, 720}},
      // Followed by a comma it does not qualify; nothing else does.
      {"  Stream #0:0: Video: h264, yuv420p, 1280x720, 30 fps\n", std::nullopt},
      {"  Stream #0:0: Video: h264, 0x720 1280x100000 640x360 \n", P{640, 360}},
      {"Input #0, mov, from 'a 1920x1080 b':\n  Stream #0:0: Video: h264 1024x768\r\n", P{1024, 768}},
      {"  Stream #0:1: Audio: aac 1280x720\n", std::nullopt},
      {"  Stream #0:0: Video: h264 x720 1280x 12x34x56\n", std::nullopt},
      {"  Stream #0:0: video: h264 320x240\n", std::nullopt},  // "Video:" is case-sensitive
      {"  Stream #0:0: Video: h264\u3000320x240\u3000\n", P{320, 240}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_frame_size(c.text), c.size) << c.text;
}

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
  for (const char* gone : {"capture.rec.mp4", "capture.sys0.wav", "capture.mic0.wav", "capture.recover.mp4"})
    EXPECT_FALSE(fs::exists(unfinished / gone)) << gone;
  EXPECT_TRUE(fs::exists(unfinished / "capture.sys1.wav"));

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
  o.argv = {kFfmpeg.native(),
            "-hide_banner",
            "-i",
            file.native(),
            "-map",
            "0:a:" + std::to_string(stream),
            "-af",
            "volumedetect",
            "-f",
            "null",
            "-"};
  o.err = process::Stdio::Pipe;
  auto r = process::run(o);
  if (!r) return 0;
  const size_t at = r->err.find("mean_volume: ");
  if (at == std::string::npos) return 0;
  return std::stod(r->err.substr(at + 13));
}

double audio_seconds(const fs::path& file) {
  process::SpawnOptions o;
  o.argv = {kFfmpeg.native(), "-v", "error", "-i",        file.native(), "-map",
            "0:a:0",          "-f", "null",  "-progress", "pipe:1",      "-"};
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

  ASSERT_EQ(recover_projects(kFfmpeg, projects_, nullptr), 1u);
  const fs::path take = d / "capture.mp4";
  EXPECT_EQ(decoded_frames(take), 90);
  EXPECT_NEAR(audio_seconds(take), 3.0, 0.1);
  EXPECT_GT(mean_volume(take, 0), -30.0);  // the mix
  EXPECT_GT(mean_volume(take, 1), -30.0);  // the microphone alone
  for (const char* gone : {"capture.rec.mp4", "capture.recover.mp4", "capture.sys0.wav", "capture.mic0.wav",
                           "capture.mic1.wav", "capture.sys0.start.json", "capture.mic0.start.json",
                           "capture.mic1.start.json", "capture.clock.json", ".capture.mix.mp4"})
    EXPECT_FALSE(fs::exists(d / gone)) << gone;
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
  // (-o: flock itself holds the lock, not cat, which ends when our end of its input closes.)
  auto holder = process::Child::spawn(
      {.argv = {"flock", "-o", "-n", locked.string(), "cat"}, .in = process::Stdio::Pipe});
  ASSERT_TRUE(holder);
  while (take::try_lock_take(locked)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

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

  std::mutex m;
  std::vector<std::string> events;
  auto app = std::make_shared<HeadlessApp>([&](std::string_view name, std::string_view payload) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(std::string(name) + " " + std::string(payload));
  });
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
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "recovery-done {\"count\":1}");
  }
  ASSERT_TRUE(stop_record_body(app->state()));
  ASSERT_TRUE(app->wait_jobs_idle(10'000));
  unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace morvix::capture
