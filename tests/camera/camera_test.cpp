/*
 * Exercises the camera code at two levels. Text and folder parsing comes first: device listings,
 * the recorder's argument list, and the facts read from ffmpeg's description of a video. Then real
 * child processes, ffmpeg or a shell script in its place, go through spawn_recorder,
 * stop_child_gracefully and finish_recording: a fragmented segment is recorded, the child is asked
 * to quit, and the segment is repackaged into the final video and probed. The environment variable
 * that turns on the test camera belongs to the whole process, so a test that sets it must clear it
 * again.
 */
#include "morvix/camera.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "morvix/common/clock.h"
#include "morvix/common/files.h"
#include "morvix/process.h"
#include "scripts.h"
#include "temp_dir.h"

namespace morvix::camera {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Passed to the calls as an argument, which lets a test hand over the path of its own script
// instead.
const std::string kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFixtures = fs::path(MORVIX_FIXTURES) / "camera";

// A fixture that cannot be read becomes an empty string, so the failure shows up in the compared
// values and not as a read error.
std::string fixture(const std::string& name) { return read_file(kFixtures / name).value_or(""); }

// ---- pure parts ----

TEST(CameraDevices, DirectShowListingFixture) {
  // A name that occurs twice stays twice, at its own place in the order; the list is not made
  // unique.
  EXPECT_EQ(parse_dshow_device_list(fixture("dshow_list_devices.txt")),
            (Strings{"HD Webcam", "Virtual Camera", "HD Webcam", "Capture \uFFFD\uFFFD Card"}));
  EXPECT_EQ(parse_dshow_device_list(""), Strings{});
}

TEST(CameraDevices, V4l2FromSysfs) {
  // video1 and video3 are the metadata nodes (index 1) of video0 and video2; video10 sorts by
  // number, after video2; the sub-device is not a video node.
  const auto devices = list_v4l2_devices(kFixtures / "sysfs");
  ASSERT_EQ(devices.size(), 3u);
  const std::pair<std::string, std::string> expected[] = {
      {"USB Camera", "/dev/video0"}, {"Integrated Webcam", "/dev/video2"}, {"USB Camera", "/dev/video10"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(devices[i].name, expected[i].first);
    // The options stand before "-i" because ffmpeg applies options to the input that follows them.
    EXPECT_EQ(devices[i].input_args, (Strings{"-f", "v4l2", "-framerate", "30", "-video_size", "640x480",
                                              "-i", expected[i].second}));
  }
  // A missing root means no cameras, not an error.
  EXPECT_TRUE(list_v4l2_devices(kFixtures / "no-such-root").empty());
}

TEST(CameraDevices, TestCameraOnlyWhenAskedFor) {
  ::unsetenv(kTestCameraEnv);
  EXPECT_EQ(list_devices(kFixtures / "sysfs").size(), 3u);
  ::setenv(kTestCameraEnv, "1", 1);
  // The variable is cleared right after this call and before the checks: a failing ASSERT returns
  // from the test and would otherwise leave the test camera on for later tests.
  const auto devices = list_devices(kFixtures / "sysfs");
  ::unsetenv(kTestCameraEnv);
  ASSERT_EQ(devices.size(), 4u);
  // The test camera comes after the real ones, which the end-to-end test relies on when it looks
  // at the last name.
  EXPECT_EQ(devices.back().name, "Morvix Test Camera");
}

TEST(CameraRecorderArgv, Table) {
  // These options follow the input whatever the device. "-g 30" gives a keyframe at least each
  // second at 30 fps. The movflags write the index up front and the pictures in fragments, so the
  // file is readable while it grows; the fragment duration is in microseconds, a quarter of a
  // second.
  const Strings tail = {"-c:v",
                        "libx264",
                        "-preset",
                        "veryfast",
                        "-crf",
                        "21",
                        "-g",
                        "30",
                        "-pix_fmt",
                        "yuv420p",
                        "-movflags",
                        "+frag_keyframe+empty_moov",
                        "-frag_duration",
                        "250000",
                        "-flush_packets",
                        "1",
                        "-y"};
  auto expect = [&](Strings input, std::string seg) {
    Strings v = {"-hide_banner", "-loglevel", "error"};
    v.insert(v.end(), input.begin(), input.end());
    v.insert(v.end(), tail.begin(), tail.end());
    v.push_back(seg);
    return v;
  };
  const auto v4l2 = list_v4l2_devices(kFixtures / "sysfs");
  EXPECT_EQ(recorder_argv(v4l2[0].input_args, "/t/capture.cam.rec.mp4"),
            expect({"-f", "v4l2", "-framerate", "30", "-video_size", "640x480", "-i", "/dev/video0"},
                   "/t/capture.cam.rec.mp4"));
  // "-re" reads the generated picture at its own rate; without it ffmpeg would produce frames as
  // fast as the processor allows and the length would not match real time. A relative output path
  // gets "./" in front, while the absolute one above stays as it is.
  EXPECT_EQ(
      recorder_argv(test_camera_device().input_args, "rel/capture.cam.rec.mp4"),
      expect({"-re", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30"}, "./rel/capture.cam.rec.mp4"));
}

// One description text and what must be read from it. A missing size or duration is nullopt, but
// fps has a value in each case: 30 is also the answer when the text gives no usable rate.
struct ProbeCase {
  const char* name;
  std::string text;
  double fps;
  std::optional<std::pair<uint32_t, uint32_t>> size;
  std::optional<double> duration;
};

TEST(CameraProbe, Table) {
  using S = std::pair<uint32_t, uint32_t>;
  const std::string stream =
      "    Stream #0:0(und): Video: h264 (High) (avc1 / 0x21), yuv420p(progressive), 640x480, 1002 kb/s, 30 "
      "fps, "
      "30 tbr\n";
  // Durations are summed from hours, minutes and seconds: 00:01:05.50 is 60 + 5.5 = 65.5, and
  // 01:xx:03.5 is 3600 + 0 + 3.5 = 3603.5.
  const ProbeCase cases[] = {
      {"duration with a comma after it",
       "  Duration: 00:01:05.50, start: 0.000000, bitrate: 1069 kb/s\n" + stream, 30, S{640, 480}, 65.5},
      {"0x21 and yuv420p(progressive) are not sizes; 'fps,' is no marker", stream, 30, S{640, 480},
       std::nullopt},
      {"N/A gives no duration, a later line does", "  Duration: N/A, bitrate: N/A\n  Duration: 00:00:02.25\n",
       30, std::nullopt, 2.25},
      {"only the first usable duration counts", "Duration: 00:00:01.00\nDuration: 00:00:09.00\n", 30,
       std::nullopt, 1.0},
      {"a part that is no number counts 0", "Duration: 01:xx:03.5,\n", 30, std::nullopt, 3603.5},
      {"a bare fps token after 25 sets the rate", "Stream #0:0: Video: h264, 1280x720 25 fps\n", 25,
       S{1280, 720}, std::nullopt},
      {"500 and 0.5 are out of range", "Video: 320x240 500 fps\nVideo: 320x240 0.5 fps\n", 30, S{320, 240},
       std::nullopt},
      {"a line without a usable size is skipped, fps from it stays",
       "Stream #0:0: Video: mjpeg 8x8 24 fps\nStream #0:1: Video: h264 320x240,\n", 24, S{320, 240},
       std::nullopt},
      {"a later size token of the same line wins", "Video: 640x480 then [1280x720]\n", 30, S{1280, 720},
       std::nullopt},
      {"leading plus signs and CRLF", "  Duration: 00:00:03.00,\r\nVideo: +640x+480,\r\n", 30, S{640, 480},
       3.0},
      {"ffmpeg 5.1 describing a camera video", fixture("probe_ffmpeg51_camera.txt"), 30, S{640, 480}, 1.5},
  };
  for (const auto& c : cases) {
    const ProbeInfo info = parse_camera_probe(c.text);
    // Exact comparison of doubles works because the expected values, such as 65.5 or 2.25, have
    // exact binary forms.
    EXPECT_EQ(info.fps, c.fps) << c.name;
    EXPECT_EQ(info.size, c.size) << c.name;
    EXPECT_EQ(info.duration, c.duration) << c.name;
  }
}

// ---- real processes ----

// The fragmented recording holds a fragment (a moof box at the top level): frames, not only the
// header ffmpeg writes before its first frame.
bool holds_a_fragment(const fs::path& mp4) {
  // Read afresh on each call, since ffmpeg is still writing the file. A file that does not exist
  // yet reads as empty and gives false.
  const std::string bytes = read_file(mp4).value_or("");
  // Walks the top-level boxes. Each starts with a 4-byte big-endian size, which counts these 8
  // header bytes too, and a 4-byte type; a first box of 32 bytes puts the next one at offset 32.
  // If the last box is not fully written, the step goes past the end and the loop stops.
  for (size_t at = 0; at + 8 <= bytes.size();) {
    // The cast through uint8_t matters where char is signed: a byte from 0x80 up would otherwise
    // spread its sign bit over the whole size.
    const auto byte = [&](size_t i) { return uint32_t(uint8_t(bytes[at + i])); };
    const uint32_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (bytes.compare(at + 4, 4, "moof") == 0) return true;
    // A size under 8 cannot be a step to the next box, and 0 would keep the loop in place forever.
    if (size < 8) return false;
    at += size;
  }
  return false;
}

bool pid_is_gone(pid_t pid) {
  int st;
  // ECHILD says that no such child is left to wait for, so it was already reaped; signal 0 sends
  // nothing and ESRCH says that the process does not exist. A zombie fails the test, because
  // waitpid would return its pid. Each errno is read straight after its own call.
  return ::waitpid(pid, &st, WNOHANG) == -1 && errno == ECHILD && ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Gives each test its own temporary folder and turns the test camera on for as long as the test
// runs.
class CameraRun : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(kTestCameraEnv, "1", 1); }
  void TearDown() override { ::unsetenv(kTestCameraEnv); }

  // Writes a shell script and returns its path, to be passed where ffmpeg's path is expected. The
  // body sees ffmpeg's arguments as $1, $2 and so on.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    morvix::testing::write_executable(p, "#!/bin/sh\n" + body + "\n");
    return p.string();
  }

  morvix::testing::TempDir tmp_{"camera"};
  // Must stay below tmp_: members are initialised in the order of their declaration, and this one
  // reads tmp_.
  const fs::path dir_ = tmp_.path();
};

TEST_F(CameraRun, TestCameraEndToEnd) {
  const auto names = list_cameras(kFfmpeg);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "Morvix Test Camera");

  // The "take" folder is not made here. ffmpeg does not create folders, so the recording works
  // only if spawn_recorder does.
  const fs::path segment = dir_ / "take" / "capture.cam.rec.mp4";
  const fs::path video = dir_ / "take" / "capture.camera.mp4";
  const auto before_spawn = static_cast<int64_t>(qpc_now());
  auto rec = spawn_recorder(kFfmpeg, "Morvix Test Camera", segment);
  ASSERT_TRUE(rec) << rec.error().full();
  EXPECT_GE(rec->spawn_time(), before_spawn);
  // ffmpeg can take seconds to start on a loaded machine, and writes its header before its first
  // frame: record two seconds once frames reach the file.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!holds_a_fragment(segment) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(holds_a_fragment(segment)) << "no frame in a minute";
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the recording's length

  const auto before_stop = static_cast<int64_t>(qpc_now());
  auto [seg, stop_time] = stop_child_gracefully(*rec);
  const auto ended = static_cast<int64_t>(qpc_now());
  EXPECT_EQ(seg, segment);
  EXPECT_GE(stop_time, before_stop);
  // The child must have ended by the time the stop returns, so a look that does not wait already
  // has its status.
  const auto status = rec->child()->try_wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->signaled()) << "ffmpeg had to be killed instead of quitting on 'q'";
  // ffmpeg reads its keys only every 100 ms and may wait longer for the processor, so it records on
  // for a while after the "q": its picture fits in the time up to its end, not up to the stop.
  const double elapsed = static_cast<double>(ended - rec->spawn_time()) / 1e9;

  auto spec = finish_recording(kFfmpeg, seg, video);
  ASSERT_TRUE(spec) << spec.error().full();
  EXPECT_EQ(spec->width, 640u);
  EXPECT_EQ(spec->height, 480u);
  EXPECT_EQ(spec->fps, 30.0);
  EXPECT_GE(spec->duration, 0.5);
  // Never faster than real time. The stream's duration counts the last frame's own 1/30 s, which
  // may begin just before the end.
  EXPECT_LE(spec->duration, elapsed + 1.0 / 30.0);
  // After success only the final video is left; the segment is removed.
  EXPECT_FALSE(fs::exists(segment));
  EXPECT_TRUE(fs::exists(video));
}

TEST_F(CameraRun, NamesOutsideTheListAreRefused) {
  // Begins with a listed name and goes on with more text. The whole string has to equal a listed
  // name, so it is refused before any recorder starts.
  const std::string name = "Morvix Test Camera\" -i /etc/passwd";
  auto rec = spawn_recorder(kFfmpeg, name, dir_ / "capture.cam.rec.mp4");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), "启动摄像头失败（设备 " + name + "）");
  // The outer error names the device and the cause holds the reason. ASSERT is needed because the
  // next line goes through the pointer.
  ASSERT_NE(rec.error().cause(), nullptr);
  EXPECT_EQ(rec.error().cause()->message(), "设备不在摄像头列表中");

  ::unsetenv(kTestCameraEnv);  // the test camera exists only when asked for
  EXPECT_FALSE(spawn_recorder(kFfmpeg, "Morvix Test Camera", dir_ / "capture.cam.rec.mp4"));
  EXPECT_FALSE(fs::exists(dir_ / "capture.cam.rec.mp4"));

  // The device list is passed in, so the name is accepted although the variable is cleared; what
  // fails is starting the program.
  auto missing =
      spawn_recorder("/no/such", "Morvix Test Camera", dir_ / "capture.cam.rec.mp4", {test_camera_device()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "启动摄像头失败（设备 Morvix Test Camera）");
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory");
}

TEST_F(CameraRun, StopKillsWhatIgnoresQuitAfterFortyLooks) {
  // "exec" puts sleep in the shell's place, so the kill hits the process itself and leaves no
  // sleep behind. Sleep does not read its input, so the "q" has no effect.
  const auto fake = script("ffmpeg", "exec sleep 60");
  auto rec = spawn_recorder(fake, "Morvix Test Camera", dir_ / "capture.cam.rec.mp4", {test_camera_device()});
  ASSERT_TRUE(rec) << rec.error().full();
  // Time on this clock moves only through the waits made on it, so the four seconds of patience
  // cost no real time: 5 s + 40 * 0.1 s = 9 s.
  VirtualClock clock(5'000'000'000);
  auto [seg, stop_time] = stop_child_gracefully(*rec, clock);
  EXPECT_EQ(stop_time, 5'000'000'000);                          // read before "q" was sent
  EXPECT_EQ(clock.now(), 5'000'000'000 + 40 * 100'000'000ull);  // 40 looks, 100 ms apart
  const auto status = rec->child()->try_wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST_F(CameraRun, StopOfAnEndedProcessLooksOnce) {
  const auto fake = script("ffmpeg", "exit 0");
  auto rec = spawn_recorder(fake, "Morvix Test Camera", dir_ / "capture.cam.rec.mp4", {test_camera_device()});
  ASSERT_TRUE(rec) << rec.error().full();
  while (!rec->child()->try_wait()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  VirtualClock clock(7'000);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process, so
  // coming back from this call is part of the check.
  auto [seg, stop_time] = stop_child_gracefully(*rec, clock);  // the "q" finds no reader
  EXPECT_EQ(stop_time, 7'000);
  // The first look finds the process ended, so nothing is waited for and the clock stands still.
  EXPECT_EQ(clock.now(), 7'000u);
  // The loop above already collected the exit status; asking again must give the same answer.
  EXPECT_EQ(rec->child()->try_wait()->code, 0);
}

TEST_F(CameraRun, DiscardKillsARunningRecorder) {
  pid_t pid = -1;
  {
    auto rec = spawn_recorder(kFfmpeg, "Morvix Test Camera", dir_ / "capture.cam.rec.mp4");
    ASSERT_TRUE(rec) << rec.error().full();
    pid = rec->pid();
    // kill and waitpid read 0 and -1 as whole groups of processes, so the check after the scope
    // needs a positive pid.
    ASSERT_GT(pid, 0);
  }
  // Leaving the scope must both kill and reap the child; a kill alone would leave a zombie.
  EXPECT_TRUE(pid_is_gone(pid));
}

TEST_F(CameraRun, FinishFailures) {
  const fs::path seg = dir_ / "capture.cam.rec.mp4";
  const fs::path video = dir_ / "capture.camera.mp4";

  auto missing = finish_recording(kFfmpeg, seg, video);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "摄像头分片文件不存在：" + seg.string());

  // One byte below the limit of 4096 counts as nothing recorded, and the segment is deleted.
  ASSERT_TRUE(write_file_atomic(seg, std::string(4095, 'c')));
  auto tiny = finish_recording(kFfmpeg, seg, video);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().message(), "摄像头没有录到内容（设备被占用或已拔出）");
  EXPECT_FALSE(fs::exists(seg));

  // 4096 bytes is enough to try: the remux refuses garbage, and the segment stays for a look.
  ASSERT_TRUE(write_file_atomic(seg, std::string(4096, 'c')));
  auto garbage = finish_recording(kFfmpeg, seg, video);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "摄像头重封装失败：" + seg.string());
  ASSERT_NE(garbage.error().cause(), nullptr);
  EXPECT_TRUE(garbage.error().cause()->message().starts_with("重封装失败：")) << garbage.error().full();
  EXPECT_TRUE(fs::exists(seg));
}

TEST_F(CameraRun, FinishParseFailuresKeepTheCameraVideo) {
  const fs::path seg = dir_ / "capture.cam.rec.mp4";
  const fs::path video = dir_ / "capture.camera.mp4";

  // Sound only: the remux works, the probe finds no picture size.
  auto made = process::run(
      {.argv = {kFfmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=d=2", "-c:a",
                "aac", "-movflags", "+frag_keyframe+empty_moov", "-f", "mp4", seg.string()},
       .err = process::Stdio::Pipe});
  ASSERT_TRUE(made && made->status.success());
  // Below the limit, finish_recording would stop at the "nothing recorded" error and never reach
  // the probe.
  ASSERT_GE(fs::file_size(seg), kMinSegmentBytes);
  auto no_size = finish_recording(kFfmpeg, seg, video);
  ASSERT_FALSE(no_size);
  EXPECT_EQ(no_size.error().message(), "解析摄像头尺寸失败：" + video.string());
  // The segment goes once the remux has worked, even though the probe then fails, so the video is
  // the only copy left and must be kept.
  EXPECT_FALSE(fs::exists(seg));
  EXPECT_TRUE(fs::exists(video));

  // A probe that knows the size but not the length (a fake that copies and then describes).
  const auto fake =
      script("ffmpeg",
             "case \"$*\" in *'-c copy'*) cp \"$7\" \"${12}\" ;;\n"
             "*) echo '  Duration: N/A, bitrate: N/A' >&2\n"
             "   echo '  Stream #0:0: Video: h264, yuv420p, 640x480, 30 fps' >&2; exit 1 ;; esac");
  // Large enough to pass the size limit; the contents do not matter, because the script only
  // copies them.
  ASSERT_TRUE(write_file_atomic(seg, std::string(8192, 'c')));
  // Removes the video of the first half, so that its existence at the end proves a new copy.
  fs::remove(video);
  // The script knows the remux by "-c copy" and takes input and output from arguments 7 and 12, so
  // reordering the remux arguments breaks this test. Any other call gets the description on stderr
  // and exit code 1, as ffmpeg does without an output file; that code must not count as a failed
  // probe.
  auto no_duration = finish_recording(fake, seg, video);
  ASSERT_FALSE(no_duration);
  EXPECT_EQ(no_duration.error().message(), "解析摄像头时长失败：" + video.string());
  EXPECT_TRUE(fs::exists(video));
}

}  // namespace
}  // namespace morvix::camera
