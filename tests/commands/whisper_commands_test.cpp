// The transcription commands and their job: checks and their order, the worker's events on real
// takes with a stand-in recogniser, and the real whisper-cli built with the project.
#include "commands/whisper_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/locations.h"
#include "morvix/common/env.h"
#include "morvix/common/files.h"
#include "scoped_env.h"
#include "whisper_helpers.h"

namespace morvix::commands {
namespace {

namespace fs = std::filesystem;
using testing::DataFolder;
using testing::EventApp;
using testing::ScopedEnv;
using testing::write_text;

// Stands for the subtitles from before a run; its text differs from the new cues, so a test can
// tell whether the file was replaced or kept.
constexpr std::string_view kOldSrt = "1\n00:00:00,000 --> 00:00:01,000\nold\n\n";
constexpr std::string_view kTwoCues =
    "1\n00:00:00,500 --> 00:00:01,000\n一\n\n2\n00:00:01,000 --> 00:00:01,500\n二\n\n";

// Gives a direct call the text that the page would get: "null" for success, otherwise the message.
// A job that has started therefore reads as "null", and its outcome comes later as an event.
std::string answer_of(const Status& s) { return s ? "null" : s.error().message(); }

TEST(WhisperPaths, EnvironmentThenBesideTheProgramThenTheDataFolder) {
  DataFolder data;
  struct Case {
    std::optional<std::string> value;
    std::optional<fs::path> bin, model;  // nothing: the default
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      // Set but empty: no program is ever found there; an empty model path would put the
      // download in the working folder, so it counts as not set.
      {"", fs::path(), std::nullopt},
      {"/opt/r/whisper-cli", fs::path("/opt/r/whisper-cli"), fs::path("/opt/r/whisper-cli")},
      {"/opt/\xff/whisper-cli", std::nullopt, std::nullopt},  // not UTF-8: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Both variables get the same value, so each row shows where the two rules part: an empty
    // value gives an empty program path but the default model path.
    ScopedEnv bin("MORVIX_WHISPER_BIN", c.value);
    ScopedEnv model("MORVIX_WHISPER_MODEL", c.value);
    EXPECT_EQ(whisper_bin_path(), c.bin.value_or(data.data() / "whisper" / "whisper-cli.exe"));
    EXPECT_EQ(whisper_model_path(), c.model.value_or(data.data() / "models" / "ggml-base.bin"));
  }
  EXPECT_EQ(whisper_program_dir(), data.data() / "whisper");
}

// The program built with the project lies beside the executable, and is found there first.
TEST(WhisperPaths, ProgramBesideTheExecutableIsFoundFirst) {
  DataFolder data;
  const fs::path dir = data.root() / "bin";
  fs::create_directories(dir);
  // Copying the tool gives it a folder whose contents the test controls, so a program can be put
  // beside it or left out.
  fs::copy_file(std::string(MORVIX_BINARY_DIR) + "/tools/morvix-invoke", dir / "morvix-invoke");
  // An installed set: the program counts only with its libraries.
  for (const char* n : {"whisper-cli.exe", "whisper.dll", "ggml.dll", "ggml-base.dll", "ggml-cpu.dll"})
    write_text(data.data() / "whisper" / n, "unpacked");
  write_text(data.data() / "projects" / "1" / "capture.srt", std::string(kTwoCues));
  const std::string source = (data.data() / "projects" / "1" / "capture.mp4").string();
  // Each call starts a new process, with LOCALAPPDATA leading it to the same data folder. If it
  // cannot be started, the error text is returned instead and shows up in the failed comparison.
  auto status = [&](const std::vector<std::pair<std::string, std::string>>& env) {
    process::SpawnOptions o;
    o.argv = {(dir / "morvix-invoke").string(), "whisper_status", "{\"source\":\"" + source + "\"}"};
    o.env = env;
    o.env.emplace_back("LOCALAPPDATA", data.root().string());
    o.out = process::Stdio::Pipe;
    auto r = process::run(o);
    return r ? r->out : r.error().message();
  };
  EXPECT_EQ(status({}), "{\"bin\":true,\"cues\":2,\"model\":false,\"srt\":true}\n");
  // With one file of the installed set gone, the program no longer counts. The file written next,
  // beside the executable, is enough without any libraries, and setting the variable to an empty
  // value hides even that one.
  fs::remove(data.data() / "whisper" / "whisper-cli.exe");
  EXPECT_EQ(status({}), "{\"bin\":false,\"cues\":2,\"model\":false,\"srt\":true}\n");
  write_text(dir / "whisper-cli", "built");
  EXPECT_EQ(status({}), "{\"bin\":true,\"cues\":2,\"model\":false,\"srt\":true}\n");
  EXPECT_EQ(status({{"MORVIX_WHISPER_BIN", ""}}),
            "{\"bin\":false,\"cues\":2,\"model\":false,\"srt\":true}\n");
}

TEST(WhisperThreads, UsableProcessorsClampedToTwoToEight) {
  // A count of 0 gives 4 threads and not the lower limit of 2; 1 is raised to 2, and 12 is cut to
  // 8.
  const std::pair<unsigned, size_t> cases[] = {{0, 4}, {1, 2}, {2, 2}, {4, 4}, {8, 8}, {12, 8}};
  for (auto [processors, threads] : cases) EXPECT_EQ(recogniser_threads(processors), threads) << processors;
  EXPECT_GE(usable_processors(), 1u);
}

// Points both component variables at files under the test's own folder, so a test decides what is
// installed by creating or removing them. The recogniser is normally a shell script, and the app
// records the events that the worker sends.
class WhisperCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = data_.root() / "fake" / "whisper-cli";
    model_ = data_.root() / "fake" / "ggml-base.bin";
    source_ = data_.projects() / "100" / "capture.mp4";
  }
  // Removes both files first, so the outcome does not depend on an earlier call. The script placed
  // here exits at once without writing subtitles; tests that need more overwrite it afterwards.
  void components(bool program, bool model) {
    fs::remove(program_);
    fs::remove(model_);
    if (program) testing::write_executable(program_, testing::fake_recogniser("exit 0"));
    if (model) write_text(model_, testing::synthetic_model());
  }
  fs::path srt() const { return source_.parent_path() / "capture.srt"; }
  fs::path wav() const { return source_.parent_path() / "capture.transcribe.wav"; }

  DataFolder data_;
  fs::path program_, model_, source_;
  // The paths are spelled out again because program_ and model_ are filled in SetUp, which runs
  // after these initialisers.
  ScopedEnv bin_{"MORVIX_WHISPER_BIN", (data_.root() / "fake" / "whisper-cli").string()};
  ScopedEnv model_env_{"MORVIX_WHISPER_MODEL", (data_.root() / "fake" / "ggml-base.bin").string()};
  std::shared_ptr<EventApp> app_ = std::make_shared<EventApp>();
};

// Missing source beats a running job, which beats missing components; the language comes last.
TEST_F(WhisperCommands, TranscribeChecksInOrder) {
  write_text(source_, "take");
  TestTransport t;
  // A flag in the slot is all that marks a job as running, so no worker thread is needed to get
  // the busy answer.
  auto busy = [&](bool on) {
    t.app()->state().job_cancel.with([&](Flag& f) { f = on ? make_flag() : nullptr; });
  };
  struct Case {
    const char* what;
    bool source, running, program, model;
    Json lang;
    std::string answer;
  };
  // The first three rows break several conditions at once, so the answer shows which check comes
  // first. In the first row the source is missing, the slot is taken, both components are absent
  // and the language is unsupported, yet only the source is reported.
  const Case cases[] = {
      {"missing source while a job runs", false, true, false, false, "fr", "源文件不存在"},
      {"a job runs, components missing", true, true, false, false, "fr", "已有转写任务在进行"},
      {"no program, bad language", true, false, false, true, "fr", "转写组件未就绪，请先点「下载组件」"},
      {"no model", true, false, true, false, "zh", "转写组件未就绪，请先点「下载组件」"},
      {"upper case", true, false, true, true, "ZH", "不支持的语言：ZH（可选 auto/zh/en）"},
      {"other language", true, false, true, true, "fr", "不支持的语言：fr（可选 auto/zh/en）"},
      {"empty", true, false, true, true, "", "不支持的语言：（可选 auto/zh/en）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    components(c.program, c.model);
    busy(c.running);
    const std::string src = c.source ? source_.string() : (source_.parent_path() / "none.mp4").string();
    Answer a = t.invoke("transcribe", Json{{"source", src}, {"lang", c.lang}});
    EXPECT_EQ(a, Answer::error(c.answer));
  }
  busy(false);
  // A refused request is told by its answer alone; no event may follow for a job that never began.
  EXPECT_TRUE(t.events().empty());
}

TEST_F(WhisperCommands, CancelAndInstallAnswerByTheSlot) {
  TestTransport t;
  EXPECT_EQ(t.invoke("cancel_transcribe"), Answer::error("当前没有转写任务"));
  const Flag running = make_flag();
  // Transcription and download share this one slot, so the flag blocks ensure_whisper as well.
  // Cancelling raises the flag but leaves it in place, which is why a second cancel still finds a
  // job.
  t.app()->state().job_cancel.with([&](Flag& f) { f = running; });
  EXPECT_EQ(t.invoke("ensure_whisper"), Answer::error("已有转写/下载任务在进行"));
  EXPECT_EQ(t.invoke("cancel_transcribe"), Answer::json_text("null"));
  EXPECT_EQ(t.invoke("cancel_transcribe"), Answer::json_text("null"));  // still ending: null again
  EXPECT_TRUE(running->load());
}

TEST_F(WhisperCommands, ThreadThatCannotStartLeavesTheSlotEmpty) {
  write_text(source_, "take");
  components(true, true);
  // Drops the job without running it, as when the system has no thread to give.
  const JobSpawner refuse = [](const AppHandle&, std::function<void()>) -> Status {
    return fail("Resource temporarily unavailable");
  };
  EXPECT_EQ(answer_of(transcribe(app_, source_.string(), "zh", refuse)),
            "启动转写线程失败：Resource temporarily unavailable");
  // A flag left behind by the failed start would make this cancel answer "null", and the download
  // below would be refused as busy.
  EXPECT_EQ(answer_of(cancel_transcribe(app_->state())), "当前没有转写任务");
  EXPECT_EQ(answer_of(ensure_whisper(app_, refuse)), "启动下载线程失败：Resource temporarily unavailable");
  EXPECT_EQ(answer_of(cancel_transcribe(app_->state())), "当前没有转写任务");
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(WhisperCommands, StatusCountsCuesOfAReadableSubtitleFile) {
  struct Case {
    const char* what;
    std::optional<std::string> srt;
    bool program, model;
    std::string answer;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, false, false, R"({"bin":false,"cues":0,"model":false,"srt":false})"},
      {"two cues", std::string(kTwoCues), true, false, R"({"bin":true,"cues":2,"model":false,"srt":true})"},
      {"not UTF-8", "1\n00:00:00,000 --> 00:00:01,000\n\xff\xfe\n\n", false, true,
       R"({"bin":false,"cues":0,"model":true,"srt":true})"},
      {"no cue", "\n\n", true, true, R"({"bin":true,"cues":0,"model":true,"srt":true})"},
  };
  TestTransport t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows share the folder, so the subtitles of the row before must go first. The recording is
    // never created, which the status does not mind.
    fs::remove(srt());
    if (c.srt) write_text(srt(), *c.srt);
    components(c.program, c.model);
    EXPECT_EQ(t.invoke("whisper_status", Json{{"source", source_.string()}}), Answer::json_text(c.answer));
  }
}

// The worker on real takes: sound extracted by the real ffmpeg, a stand-in recogniser printing
// whisper-cli's own lines. Each case gives the exact events in order.
TEST_F(WhisperCommands, WorkerEventsOnTakesWithZeroOneAndTwoSoundStreams) {
  // Prints 40 and 80, writes two cues to the working subtitle file, then prints 120. The expected
  // events end in 100, so the percentage is capped before it is sent.
  const std::string succeed = testing::progress_line(40) + testing::progress_line(80) + "printf '" +
                              std::string(kTwoCues) + "' > \"$base.srt\"\n" + testing::progress_line(120);
  const std::string start = R"({"pct":0,"stage":"extract"})";
  const std::string run = R"({"pct":0,"stage":"transcribe"})";
  struct Case {
    const char* what;
    int streams;
    std::string script;
    std::vector<std::string> progress;
    std::string done;
    bool wav_left;
  };
  // Without a sound stream the job ends before the recogniser runs, so only the extract event
  // precedes the end. In the failing case the script has already written a subtitle file, which
  // must not reach the take; the extracted sound stays.
  const Case cases[] = {
      {"no sound",
       0,
       succeed,
       {start},
       R"({"cues":0,"error":"这条录制没有音轨，无法转写（录制时需开启麦克风或系统声）","ok":false})",
       false},
      {"one stream",
       1,
       succeed,
       {start, run, R"({"pct":40,"stage":"transcribe"})", R"({"pct":80,"stage":"transcribe"})",
        R"({"pct":100,"stage":"transcribe"})"},
       R"({"cues":2,"error":null,"ok":true})",
       false},
      {"two streams",
       2,
       succeed,
       {start, run, R"({"pct":40,"stage":"transcribe"})", R"({"pct":80,"stage":"transcribe"})",
        R"({"pct":100,"stage":"transcribe"})"},
       R"({"cues":2,"error":null,"ok":true})",
       false},
      {"recogniser fails",
       2,
       testing::progress_line(30) + "printf 'x' > \"$base.srt\"\nexit 3",
       {start, run, R"({"pct":30,"stage":"transcribe"})"},
       R"({"cues":0,"error":"转写进程退出码 3","ok":false})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the whole take, so that files left by one case cannot satisfy or spoil the checks of
    // the next.
    fs::remove_all(source_.parent_path());
    testing::make_take(source_, c.streams);
    write_text(srt(), std::string(kOldSrt));
    components(true, true);
    testing::write_executable(program_, testing::fake_recogniser(c.script));
    app_->clear();
    ASSERT_EQ(answer_of(transcribe(app_, source_.string(), std::nullopt)), "null");
    // The events come from the worker, so the list is complete only when the job is over.
    // Comparing it whole also rules out extra or repeated events.
    ASSERT_TRUE(app_->wait_jobs_idle(180000));
    std::vector<RecordedEvent> want;
    for (const auto& p : c.progress) want.push_back({"transcribe-progress", p});
    want.push_back({"transcribe-done", c.done});
    EXPECT_EQ(app_->events(), want);
    EXPECT_EQ(fs::exists(wav()), c.wav_left);
    // A finished run replaces the take's subtitles; anything else keeps the old ones.
    const bool ok = c.done.find("\"ok\":true") != std::string::npos;
    EXPECT_EQ(read_file(srt()).value_or(""), ok ? std::string(kTwoCues) : std::string(kOldSrt));
    // The recogniser's working file must be gone either way: after success its cues are in
    // capture.srt, after a failure they are dropped.
    EXPECT_FALSE(fs::exists(source_.parent_path() / "capture.transcribe.srt"));
    EXPECT_EQ(answer_of(cancel_transcribe(app_->state())), "当前没有转写任务");
  }
}

// A cancel from inside a progress event: the recogniser is killed at that line, the old subtitles
// stay, and the slot is already empty when the end event arrives.
TEST_F(WhisperCommands, CancelFromAProgressEvent) {
  testing::make_take(source_, 1);
  write_text(srt(), std::string(kOldSrt));
  components(true, true);
  // Reports 10 and then loops forever with 20, so only the cancel can end it. An event with 20 in
  // the list would mean that output was still passed on after the cancel.
  testing::write_executable(
      program_, testing::fake_recogniser(testing::progress_line(10) + "printf 'partial' > \"$base.srt\"\n" +
                                         "while :; do sleep 0.05; " + testing::progress_line(20) + "done"));
  std::string after_done;
  app_->react = [&](const RecordedEvent& e) {
    if (e.payload == R"({"pct":10,"stage":"transcribe"})") {
      EXPECT_TRUE(cancel_transcribe(app_->state()));
    }
    // Asks for the slot while the end event is being delivered. Were it still taken, a page that
    // starts a new job on this event would be refused.
    if (e.name == "transcribe-done") after_done = answer_of(cancel_transcribe(app_->state()));
  };
  ASSERT_EQ(answer_of(transcribe(app_, source_.string(), "en")), "null");
  ASSERT_TRUE(app_->wait_jobs_idle(180000));
  EXPECT_EQ(app_->events(), (std::vector<RecordedEvent>{
                                {"transcribe-progress", R"({"pct":0,"stage":"extract"})"},
                                {"transcribe-progress", R"({"pct":0,"stage":"transcribe"})"},
                                {"transcribe-progress", R"({"pct":10,"stage":"transcribe"})"},
                                {"transcribe-done", R"({"cues":0,"error":"已取消","ok":false})"},
                            }));
  EXPECT_EQ(after_done, "当前没有转写任务");
  EXPECT_EQ(read_file(srt()).value_or(""), kOldSrt);
  EXPECT_FALSE(fs::exists(source_.parent_path() / "capture.transcribe.srt"));
  // A cancelled run leaves none of its files (a failed one keeps the sound: see above).
  EXPECT_FALSE(fs::exists(wav()));
}

// A recogniser that hangs without a word is ended by the cancel itself, not by its next line:
// left alone it would sleep for ten minutes, far beyond what the test waits.
TEST_F(WhisperCommands, CancelEndsASilentRecogniserAtOnce) {
  testing::make_take(source_, 1);
  write_text(srt(), std::string(kOldSrt));
  components(true, true);
  const fs::path pid_file = data_.root() / "fake" / "recogniser.pid";
  // The shell writes down its process number and exec then turns that same process into sleep.
  // Without exec the number would name only the shell, and the sleep could outlive it unnoticed.
  testing::write_executable(
      program_, testing::fake_recogniser("echo $$ > '" + pid_file.string() + "'\nexec sleep 600"));
  ASSERT_EQ(answer_of(transcribe(app_, source_.string(), "zh")), "null");
  std::string pid_text;
  // Waits up to 6000 times 10 ms, one minute. The text is tested and not the file's existence,
  // because the shell creates the file before it writes the number.
  for (int i = 0; i < 6000 && pid_text.empty(); ++i) {
    pid_text = read_file(pid_file).value_or("");
    if (pid_text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pid_text.empty()) << "the recogniser never started";
  ASSERT_TRUE(cancel_transcribe(app_->state()));
  ASSERT_TRUE(app_->wait_jobs_idle(60000)) << "the cancel did not end the job";
  EXPECT_EQ(app_->events(), (std::vector<RecordedEvent>{
                                {"transcribe-progress", R"({"pct":0,"stage":"extract"})"},
                                {"transcribe-progress", R"({"pct":0,"stage":"transcribe"})"},
                                {"transcribe-done", R"({"cues":0,"error":"已取消","ok":false})"},
                            }));
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
  // has waited for still counts as existing, so -1 also shows that it was reaped.
  EXPECT_EQ(::kill(std::stoi(pid_text), 0), -1) << "the recogniser is still there";
  EXPECT_EQ(read_file(srt()).value_or(""), kOldSrt);
  EXPECT_EQ(answer_of(cancel_transcribe(app_->state())), "当前没有转写任务");
}

// Whatever throws inside the worker still ends in one end event and an empty slot.
class ThrowingApp : public EventApp {
 public:
  // The worker asks for this folder after it has announced the extraction, so the exception rises
  // in the middle of a job.
  std::optional<fs::path> resource_dir() override { throw std::runtime_error("resource folder gone"); }
};

TEST_F(WhisperCommands, WorkerThatThrowsStillEndsTheJob) {
  // Not a real recording, which does not matter here: the end event carries the exception's text
  // and no complaint about the sound.
  write_text(source_, "take");
  components(true, true);
  auto app = std::make_shared<ThrowingApp>();
  ASSERT_EQ(answer_of(transcribe(app, source_.string(), "auto")), "null");
  ASSERT_TRUE(app->wait_jobs_idle(180000));
  EXPECT_EQ(app->events(), (std::vector<RecordedEvent>{
                               {"transcribe-progress", R"({"pct":0,"stage":"extract"})"},
                               {"transcribe-done", R"({"cues":0,"error":"resource folder gone","ok":false})"},
                           }));
  EXPECT_EQ(answer_of(cancel_transcribe(app->state())), "当前没有转写任务");
}

// The page starts the transcription as soon as it hears that the components are ready.
TEST_F(WhisperCommands, TranscribeRightAfterWhisperReadyIsAccepted) {
  testing::make_take(source_, 1);
  components(true, true);
  testing::write_executable(
      program_, testing::fake_recogniser("printf '" + std::string(kTwoCues) + "' > \"$base.srt\""));
  std::string answer;
  // Starts the second job from inside the first one's end event, which works only if the download
  // has given up the slot before sending it.
  app_->react = [&](const RecordedEvent& e) {
    if (e.name == "whisper-ready") answer = answer_of(transcribe(app_, source_.string(), "zh"));
  };
  ASSERT_EQ(answer_of(ensure_whisper(app_)), "null");
  // Wait for the second job's end event first, so that the idle check cannot be met before that
  // job has begun.
  ASSERT_TRUE(app_->wait_for("transcribe-done"));
  ASSERT_TRUE(app_->wait_jobs_idle(180000));
  EXPECT_EQ(answer, "null");
  const auto events = app_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), (RecordedEvent{"whisper-ready", R"({"error":null,"ok":true})"}));
  EXPECT_EQ(events.back(), (RecordedEvent{"transcribe-done", R"({"cues":2,"error":null,"ok":true})"}));
  // Both components were already in place, so there was nothing to download and no progress to
  // report.
  EXPECT_TRUE(app_->named("whisper-progress").empty());
}

// The recogniser built with the project, on a model with no weights: it loads, reports rising
// progress, exits 0 and hears nothing, which the take is told as silence.
TEST_F(WhisperCommands, RealRecogniserOnAnEmptyModel) {
  ASSERT_TRUE(fs::exists(testing::kWhisperCli))
      << testing::kWhisperCli << " was not built (scripts/install-deps fetches its source)";
  // Overrides the fixture's variable for this test only; the model variable still leads to the
  // file written below.
  ScopedEnv bin("MORVIX_WHISPER_BIN", testing::kWhisperCli.string());
  // Its OpenMP threads would otherwise spin for their turn, which on a loaded machine turns a
  // second of work into a minute.
  ScopedEnv passive("OMP_WAIT_POLICY", "passive");
  write_text(model_, testing::synthetic_model());
  testing::make_take(source_, 2, 100);
  write_text(srt(), std::string(kOldSrt));
  ASSERT_EQ(answer_of(transcribe(app_, source_.string(), "zh")), "null");
  ASSERT_TRUE(app_->wait_jobs_idle(180000));
  const auto progress = app_->named("transcribe-progress");
  std::vector<uint32_t> pct;
  for (const auto& e : progress) {
    // The extract stage sends a 0 of its own, which would break the strict rise checked below.
    if (e.payload.find("\"transcribe\"") == std::string::npos) continue;
    // The payload opens with the seven characters {"pct": so the number begins at index 7, and
    // stoul stops at the comma after it.
    pct.push_back(static_cast<uint32_t>(std::stoul(e.payload.substr(7))));
  }
  // At least the opening 0, one value from the recogniser and the closing 100. The strict rise
  // below also means that no percentage is sent twice.
  ASSERT_GE(pct.size(), 3u) << ::testing::PrintToString(progress);
  EXPECT_EQ(pct.front(), 0u);
  for (size_t i = 1; i < pct.size(); ++i) EXPECT_GT(pct[i], pct[i - 1]);
  EXPECT_EQ(pct.back(), 100u);
  EXPECT_EQ(app_->named("transcribe-done"),
            (std::vector<RecordedEvent>{
                {"transcribe-done",
                 R"({"cues":0,"error":"转写结束但没有生成字幕（录音可能是纯静音）","ok":false})"}}));
  // Silence ends the job with ok false although the recogniser exits with 0, so the old subtitles
  // stay as after any other failure.
  EXPECT_EQ(read_file(srt()).value_or(""), kOldSrt);
}

}  // namespace
}  // namespace morvix::commands
