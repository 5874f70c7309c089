// A real take recorded and exported through morvix-invoke on the test desktop: two presets with
// slices, burned-in cues and the camera overlay, probed with ffprobe; then an export that a later
// cancel_export line stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "morvix/capture/lists.h"
#include "morvix/common/env.h"
#include "morvix/common/text.h"
#include "morvix/json/value.h"
#include "morvix/process.h"
#include "scoped_env.h"

namespace morvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the morvix-invoke tool as a child process: commands go in as arguments and later as lines
// on its stdin, answers and "event" lines come back on stdout. The test records a take, gets the
// video's path from record-done, writes a subtitle file beside it and exports that take twice,
// first to the end and then cancelled. The children share one temporary data folder. Their stdin
// stays open just as long as a further command has to be sent, and their output is read to its end
// before wait.
const fs::path kInvoke = fs::path(MORVIX_BINARY_DIR) / "tools" / "morvix-invoke";
const std::string kFfprobe = "/usr/bin/ffprobe";

// Gives bare values: csv=p=0 leaves out the section names, so fields are joined by commas
// ("1280,720") and streams by newlines. A run that fails is recorded as a test failure and the
// caller goes on, with an empty string if ffprobe could not start.
std::string probe(const fs::path& media, const std::string& select, const std::string& entries) {
  auto r = process::run({.argv = {kFfprobe, "-v", "error", "-select_streams", select, "-show_entries",
                                  entries, "-of", "csv=p=0", media.string()},
                         .out = process::Stdio::Pipe,
                         .err = process::Stdio::Pipe});
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message());
  return r ? std::string(trim_unicode(r->out)) : std::string();
}

// Lines of morvix-invoke's output that begin with `prefix`, the prefix cut off.
std::vector<std::string> lines_after(const std::string& out, std::string_view prefix) {
  std::vector<std::string> found;
  for (auto line : split_lines(out))
    if (line.starts_with(prefix)) found.emplace_back(line.substr(prefix.size()));
  return found;
}

class ExportEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the desktop and the sound server the test fails rather than being skipped; a fatal
    // failure in SetUp keeps the body from running.
    if (!env_present("DISPLAY") || !env_present("PULSE_SERVER")) GTEST_FAIL() << "needs scripts/test-env";
  }
  Result<process::Child> invoke(std::vector<std::string> args) {
    process::SpawnOptions o;
    o.argv = {kInvoke.native(), "--timeout", "300"};
    for (auto& a : args) o.argv.push_back(a);
    o.in = process::Stdio::Pipe;
    o.out = process::Stdio::Pipe;
    o.err = process::Stdio::Pipe;
    o.env = {{"LOCALAPPDATA", data_.path().native()}, {"MORVIX_TEST_CAMERA", "1"}};
    return process::Child::spawn(o);
  }
  commands::testing::TempDir data_;
};

TEST_F(ExportEnv, RecordedTakeExportsTwoPresetsAndALaterCancelStopsTheNext) {
  const auto monitors = capture::list_monitors();
  ASSERT_FALSE(monitors.empty());
  const std::string target =
      R"({"kind":"region","name":")" + monitors.front().name + R"(","x":0,"y":0,"w":640,"h":360})";
  // The limit of 3600 s lies far beyond the take, so stop_record is what ends it.
  auto rec =
      invoke({"start_record",
              R"({"target":)" + target +
                  R"(,"maxSeconds":3600,"mic":true,"sysAudioFlag":true,"camera":"Morvix Test Camera"})"});
  ASSERT_TRUE(rec);
  // The take begins when start_record answers (its first line).
  std::string answer;
  // One byte at a time, so that nothing past the first newline is taken from the pipe;
  // read_stdout_all has to find the events that follow.
  for (char c = 0; c != '\n';) {
    ASSERT_EQ(::read(rec->stdout_fd(), &c, 1), 1) << rec->stderr_text();
    answer += c;
  }
  ASSERT_EQ(answer, "null\n");
  std::this_thread::sleep_for(4s);  // the take's length
  ASSERT_TRUE(rec->write_all("stop_record\n"));
  rec->close_stdin();
  // Emptied before wait, because a child blocked on a full pipe would not exit.
  auto rec_out = rec->read_stdout_all();
  ASSERT_TRUE(rec_out);
  ASSERT_TRUE(rec->wait());
  const auto rec_done = lines_after(*rec_out, "event record-done ");
  ASSERT_EQ(rec_done.size(), 1u) << *rec_out << rec->stderr_text();
  auto done = json::Value::parse(rec_done[0]);
  ASSERT_TRUE(done["ok"].get<bool>()) << rec_done[0];
  const fs::path source = done["path"].get<std::string>();
  const fs::path dir = source.parent_path();
  ASSERT_TRUE(fs::exists(dir / "capture.camera.json"));
  // The cue runs from 0.8 s to 2.2 s and so crosses the cut between the two slices at 2.0 s.
  commands::testing::write_text(dir / "capture.srt", "1\n00:00:00,800 --> 00:00:02,200\n录屏导出测试\n\n");

  // Slices of 1.5 s at speed 1 and 1 s at speed 2: 2 s of output.
  const std::string args = R"({"source":")" + source.string() +
                           R"(","presets":["slack","vertical"],"slices":[{"start":0.5,"end":2.0,"speed":1},)"
                           R"({"start":2.0,"end":3.0,"speed":2}],"burn":true,"cameraLayout":"overlay"})";
  std::string source_sound;
  // One "aac" line per track, as probe prints them; a take without sound gives an empty string.
  for (uint64_t i = 0; i < done["audio_tracks"].get<uint64_t>(); ++i) source_sound += i ? "\naac" : "aac";
  EXPECT_EQ(probe(source, "a", "stream=codec_name"), source_sound);
  auto exp = invoke({"export", args});
  ASSERT_TRUE(exp);
  exp->close_stdin();
  auto out = exp->read_stdout_all();
  ASSERT_TRUE(out);
  auto status = exp->wait();
  ASSERT_TRUE(status && status->success()) << *out << exp->stderr_text();
  EXPECT_TRUE(out->starts_with("null\n")) << *out;
  EXPECT_EQ(exp->stderr_text(), "");  // sound, camera and cues all found: not a single warning
  EXPECT_FALSE(lines_after(*out, "event render-progress ").empty());
  const auto ends = lines_after(*out, "event render-done ");
  ASSERT_EQ(ends.size(), 2u) << *out;
  struct P {
    const char* preset;
    const char* size;
  };
  const P presets[] = {{"slack", "1280,720"}, {"vertical", "1080,1920"}};
  for (size_t i = 0; i < 2; ++i) {
    auto d = json::Value::parse(ends[i]);
    EXPECT_EQ(d["preset"], presets[i].preset);
    EXPECT_EQ(d["ok"], true) << ends[i] << exp->stderr_text();
    const fs::path file = dir / ("export_" + std::string(presets[i].preset) + ".mp4");
    EXPECT_EQ(d["path"], file.string());
    EXPECT_EQ(probe(file, "v:0", "stream=codec_name,width,height"), "h264," + std::string(presets[i].size));
    // Every sound track of the take comes along (sliced sound is encoded as AAC).
    EXPECT_EQ(probe(file, "a", "stream=codec_name"), source_sound) << presets[i].preset << " " << rec_done[0];
    const double seconds = std::stod(probe(file, "v:0", "stream=duration"));
    EXPECT_NEAR(seconds, 2.0, 0.1) << presets[i].preset;
  }
  // Working files, such as the burn-in text and the re-encode's .fit.mp4, must be gone once the
  // export ends.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".burn.ass") || name.find(".render.") != std::string::npos ||
                 name.ends_with(".fit.mp4"))
        << name;
  }

  // The cancel line comes once the export reports progress; the rest of that preset and the next are dropped.
  auto second = invoke({"export", R"({"source":")" + source.string() + R"(","presets":["email","portal"]})"});
  ASSERT_TRUE(second);
  std::string seen;
  char buf[4096];
  // The marker may be split over two reads or arrive with later lines behind it, so the search
  // runs over all the text so far and the surplus stays in seen for the counts below. A read of 0,
  // the child's early end, fails the test instead of looping.
  while (seen.find("event render-progress ") == std::string::npos) {
    const ssize_t n = ::read(second->stdout_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << seen << second->stderr_text();
    seen.append(buf, size_t(n));
  }
  ASSERT_TRUE(second->write_all("cancel_export\n"));
  second->close_stdin();
  auto rest = second->read_stdout_all();
  ASSERT_TRUE(rest);
  ASSERT_TRUE(second->wait());
  seen += *rest;
  const auto cancelled = lines_after(seen, "event render-done ");
  // One event for two presets: email had started and reports the cancel, portal had not and stays
  // silent.
  ASSERT_EQ(cancelled.size(), 1u) << seen;
  auto c = json::Value::parse(cancelled[0]);
  EXPECT_EQ(c["preset"], "email");
  EXPECT_EQ(c["ok"], false);
  EXPECT_EQ(c["error"], "已取消");
  EXPECT_EQ(split_lines(seen).front(), "null");
  EXPECT_EQ(lines_after(seen, "null").size(), 2u) << seen;  // the export's answer and the cancel's
  // Nothing of email's partial render is left under its final name.
  EXPECT_FALSE(fs::exists(dir / "export_email.mp4"));
  EXPECT_FALSE(fs::exists(dir / "export_portal.mp4"));
}

}  // namespace
}  // namespace morvix
