/*
 * Tests the handling of the speech recogniser from outside: reading its progress lines, building
 * the command lines, and running it until it leaves subtitles or an error. The first tests call
 * plain functions and compare values. The RecogniserRun tests hand run_whisper_cli a shell script
 * made by fake, which records its arguments and process id before the body of the case runs.
 * Progress gathers in reported_, and the error message, its cause and the files left in the folder
 * show how the run ended.
 */
#include "morvix/whisper/recogniser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "morvix/timeline/subtitles.h"
#include "whisper_helpers.h"

namespace morvix::whisper {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(RecogniserProgress, ReadsDigitsAfterTheFirstMarkerCappedAt100) {
  struct Case {
    std::string_view line;
    std::optional<uint32_t> value;
  };
  // The marker needs the space before its equals sign, and blanks or tabs may precede the digits.
  // Large values are capped, so 4294967295 gives 100, but 4294967296 no longer fits uint32_t and
  // gives nothing.
  const Case cases[] = {
      {"progress = 42%", 42},
      {"whisper_print_progress_callback: progress =  7%", 7},  // the recogniser pads to three places
      {"progress = \t 9%", 9},
      {"progress = 150%", 100},
      {"whisper_print_progress_callback: progress = 42%", 42},
      {"progress = 042", 42},
      {"progress = 4294967295", 100},
      {"progress = 4294967296", std::nullopt},
      {"progress = 0%", 0},
      {"progress = -5", std::nullopt},
      {"progress = ", std::nullopt},
      {"progress= 42", std::nullopt},
      {"progress = x progress = 42", std::nullopt},  // only the first marker counts
      {"progress = 12 progress = 42", 12},
      {"progress = \xD9\xA5", std::nullopt},  // ARABIC-INDIC DIGIT FIVE is no digit here
      {"no marker 42", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_progress(c.line), c.value) << c.line;
}

TEST(RecogniserArgs, ExtractionMixesEveryStreamOnlyWhenThereAreSeveral) {
  // normalize=0 stops amix from scaling the inputs down by their number, so a lone voice among
  // three streams keeps its level.
  EXPECT_EQ(amix_filter(3), "[0:a:0][0:a:1][0:a:2]amix=inputs=3:normalize=0[a]");
  EXPECT_THAT(extract_audio_argv("/t/capture.mp4", "/t/capture.transcribe.wav", 1),
              ElementsAre("-y", "-v", "error", "-f", "mov", "-i", "/t/capture.mp4", "-vn", "-ac", "1", "-ar",
                          "16000", "-c:a", "pcm_s16le", "/t/capture.transcribe.wav"));
  // With several streams the output must be mapped from the filter's [a] label.
  EXPECT_THAT(extract_audio_argv("/t/capture.mp4", "/t/a.wav", 2),
              ElementsAre("-y", "-v", "error", "-f", "mov", "-i", "/t/capture.mp4", "-filter_complex",
                          "[0:a:0][0:a:1]amix=inputs=2:normalize=0[a]", "-map", "[a]", "-vn", "-ac", "1",
                          "-ar", "16000", "-c:a", "pcm_s16le", "/t/a.wav"));
  // Relative names that ffmpeg would take for an option or a protocol stay plain files.
  EXPECT_THAT(extract_audio_argv("-i", "concat:a.wav", 1),
              ElementsAre("-y", "-v", "error", "-f", "mov", "-i", "./-i", "-vn", "-ac", "1", "-ar", "16000",
                          "-c:a", "pcm_s16le", "./concat:a.wav"));
}

TEST(RecogniserArgs, RecogniserCommandLine) {
  EXPECT_THAT(
      whisper_cli_argv("/d/models/ggml-base.bin", "/p/1/capture.transcribe.wav", "/p/1/capture", "auto", 6),
      ElementsAre("-m", "/d/models/ggml-base.bin", "-f", "/p/1/capture.transcribe.wav", "-l", "auto", "-osrt",
                  "-of", "/p/1/capture", "-pp", "-t", "6"));
  EXPECT_EQ(subtitle_path("/p/1/capture"), fs::path("/p/1/capture.srt"));
  // The suffix is appended, not swapped in: replacing the extension would turn take.v2 into
  // take.srt.
  EXPECT_EQ(subtitle_path("/p/v1.2/take.v2"), fs::path("/p/v1.2/take.v2.srt"));
}

// The recogniser as far as the run relies on it: its arguments, its "progress = " lines on standard
// error, its exit code and the subtitle file at the output base. `body` is the rest of the script,
// with $base set to the value of -of.
constexpr std::string_view kFakeHead =
    "printf '%s\\n' \"$@\" > \"$0.args\"\n"
    "base=\n"
    "while [ $# -gt 0 ]; do [ \"$1\" = \"-of\" ] && base=\"$2\"; shift; done\n"
    "echo $$ > \"$0.pid\"\n";
// One cue from 1.0 to 2.5 seconds. It uses $base, so it has to come after kFakeHead in a script.
constexpr std::string_view kWriteSrt =
    "printf '1\\n00:00:01,000 --> 00:00:02,500\\n你好\\n\\n' > \"$base.srt\"\n";

class RecogniserRun : public testing::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    // Neither this nor the audio is real content; the scripts never read them, and the files only
    // have to exist.
    model_ = file("ggml-base.bin", "model");
    audio_ = file("capture.transcribe.wav", "RIFF");
    base_ = dir_ / "capture";
  }
  fs::path fake(const std::string& body) { return script("whisper-cli", std::string(kFakeHead) + body); }
  Status run(const fs::path& program, const std::atomic<bool>* cancel = nullptr,
             std::function<void(uint32_t)> on_progress = {}) {
    return run_whisper_cli(
        program, model_, audio_, base_, "zh", 4,
        [&](uint32_t p) {
          // Recorded before the test's own callback runs, so a value that triggers a cancel is
          // still in the list.
          reported_.push_back(p);
          if (on_progress) on_progress(p);
        },
        cancel);
  }
  fs::path srt() const { return dir_ / "capture.srt"; }

  fs::path model_, audio_, base_;
  // Grows over every run within a test and is not cleared between them.
  std::vector<uint32_t> reported_;
};

TEST_F(RecogniserRun, ReportsRisingProgressAndLeavesTheSubtitles) {
  const fs::path program = fake(
      "printf 'whisper_init_from_file: loading model\\n' >&2\n"
      "printf 'whisper_print_progress_callback: progress = 5%%\\n' >&2\n"
      "printf 'progress = 42%%\\r\\n' >&2\n"
      "printf 'progress =  45%%\\n' >&2\n"
      "printf 'progress = 30%%\\nprogress = 42%%\\n' >&2\n"
      "printf 'progress = 4294967296\\n' >&2\n"
      "printf '\\377\\376 progress = 50%%\\n' >&2\n"  // not UTF-8: later lines still count
      "printf 'progress = 51%%\\n' >&2\n" +
      std::string(kWriteSrt) + "printf 'progress = 100' >&2\n");
  auto r = run(program);
  ASSERT_TRUE(r) << r.error().full();
  // Only values above the last reported one get through: after 45, the 30 and the second 42 are
  // dropped. 4294967296 does not parse, and the final 100 has no newline, so an unfinished last
  // line must be read as well.
  EXPECT_THAT(reported_, ElementsAre(5, 42, 45, 50, 51, 100));
  EXPECT_EQ(text_of(dir_ / "whisper-cli.args"), "-m\n" + model_.string() + "\n-f\n" + audio_.string() +
                                                    "\n-l\nzh\n-osrt\n-of\n" + base_.string() +
                                                    "\n-pp\n-t\n4\n");
  auto cues = timeline::read_srt(srt());
  ASSERT_TRUE(cues);
  EXPECT_THAT(*cues, ElementsAre(timeline::SubtitleCue{"你好", 1.0, 2.5}));
  EXPECT_TRUE(fs::exists(audio_));  // the caller removes the sound
}

TEST_F(RecogniserRun, FailuresAndWhatTheyLeave) {
  struct Case {
    std::string name;
    std::string body;  // empty: no program at all
    bool model = true;
    bool stale_srt = false;
    std::string message;  // "{program}" and "{model}" stand for the paths
    bool srt_left = false;
  };
  // The program is checked before the model: with both missing, the message names the program. A
  // missing model leaves an old subtitle file alone, while a run that starts and fails leaves
  // none, neither the old one nor one the script wrote. The crash gives 128 + 11 (SIGSEGV) = 139.
  const Case cases[] = {
      {"no program, no model", "", false, false, "whisper-cli不存在：{program}", false},
      {"no model", "exit 0", false, true, "模型不存在：{model}", true},
      {"exit 3", std::string(kWriteSrt) + "exit 3", true, false, "转写进程退出码 3"},
      {"exit 1", "printf 'error: failed\\n' >&2\nexit 1", true, true, "转写进程退出码 1"},
      {"exit 255", "exit 255", true, false, "转写进程退出码 255"},
      {"crash", std::string(kWriteSrt) + "kill -SEGV $$", true, false, "转写进程退出码 139"},
      {"silent audio", "exit 0", true, true, "转写结束但没有生成字幕（录音可能是纯静音）"},
      // whisper-cli writes an empty file when it heard nothing.
      {"empty subtitle file", ": > \"$base.srt\"", true, false, "转写结束但没有生成字幕（录音可能是纯静音）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the script of the previous case, so that an empty body really means no program.
    fs::remove(dir_ / "whisper-cli");
    const fs::path program = c.body.empty() ? dir_ / "whisper-cli" : fake(c.body);
    if (!c.model) fs::remove(model_);
    if (c.stale_srt) file("capture.srt", "1\n00:00:00,000 --> 00:00:01,000\nold\n\n");
    auto r = run(program);
    ASSERT_FALSE(r);
    std::string expected = c.message;
    if (auto at = expected.find("{program}"); at != std::string::npos)
      expected.replace(at, 9, program.string());
    if (auto at = expected.find("{model}"); at != std::string::npos) expected.replace(at, 7, model_.string());
    EXPECT_EQ(r.error().message(), expected);
    EXPECT_EQ(r.error().cause(), nullptr);
    EXPECT_EQ(fs::exists(srt()), c.srt_left);
    // Puts the model back for the cases that follow.
    if (!c.model) file("ggml-base.bin", "model");
    fs::remove(srt());
  }
}

TEST_F(RecogniserRun, ProgramThatCannotStartKeepsTheCause) {
  // The file exists, so the check for a missing program passes and the failure comes from the
  // launch itself.
  const fs::path program = file("whisper-cli", "not a program");  // not executable
  file("capture.srt", "stale");
  auto r = run(program);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "启动转写失败：" + program.string());
  EXPECT_NE(r.error().cause(), nullptr);
  // The stale subtitles are gone although nothing ran.
  EXPECT_FALSE(fs::exists(srt()));
}

TEST_F(RecogniserRun, CancelAtALineKillsTheRecogniser) {
  // Left alone it would go on for half a minute after its first line and then leave a mark.
  const fs::path program = fake(std::string(kWriteSrt) +
                                "printf 'progress = 10%%\\n' >&2\n"
                                "i=0; while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                                "touch \"$0.late\"\n");
  std::atomic<bool> cancel{false};
  // The flag is raised from inside the progress callback, while the script still has its long loop
  // ahead.
  auto r = run(program, &cancel, [&](uint32_t) { cancel = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "已取消");
  EXPECT_THAT(reported_, ElementsAre(10));
  // The script wrote its subtitles before the progress line, so the cancel has to delete them.
  EXPECT_FALSE(fs::exists(srt()));
  const pid_t pid = std::stoi(text_of(dir_ / "whisper-cli.pid"));
  // Signal 0 delivers nothing and only tests whether the process exists. An unreaped child would
  // still be found, so -1 shows that it was waited for.
  EXPECT_EQ(::kill(pid, 0), -1);  // ended and reaped
  EXPECT_FALSE(fs::exists(dir_ / "whisper-cli.late"));
}

TEST_F(RecogniserRun, CancelSeenAfterAQuietExitWinsOverSuccess) {
  // No progress line is printed and the subtitles are complete, so apart from the flag this run
  // would count as a success.
  const fs::path program = fake(std::string(kWriteSrt) + "exit 0");
  std::atomic<bool> cancel{true};
  auto r = run(program, &cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "已取消");
  EXPECT_THAT(reported_, IsEmpty());
  EXPECT_FALSE(fs::exists(srt()));
}

}  // namespace
}  // namespace morvix::whisper
