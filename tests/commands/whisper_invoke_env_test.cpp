// Transcription end to end through morvix-invoke: the components installed from loopback HTTPS
// servers named in a --settings file (the archive carrying the whisper-cli built with the
// project), a take recorded from the test desktop, the real recogniser over it, and a slow
// stand-in recogniser ended by a cancel_transcribe line.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loopback_https.h"
#include "morvix/capture/lists.h"
#include "morvix/common/env.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/process.h"
#include "morvix/whisper/download.h"
#include "morvix/whisper/model_file.h"
#include "run_tool.h"
#include "scoped_env.h"
#include "whisper_helpers.h"

namespace morvix::commands {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

using ::morvix::testing::kInvokeTool;

// One morvix-invoke process fed line by line; its output read up to the line a test waits for.
class Invoke {
 public:
  Invoke(const fs::path& root, std::vector<std::string> args,
         std::vector<std::pair<std::string, std::string>> env) {
    process::SpawnOptions o;
    o.argv = {kInvokeTool};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.in = process::Stdio::Pipe;
    o.out = process::Stdio::Pipe;
    o.err = process::Stdio::Pipe;
    o.env = std::move(env);
    o.env.emplace_back("LOCALAPPDATA", root.string());
    auto c = process::Child::spawn(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) child_.emplace(std::move(*c));
  }
  void send(const std::string& line) { EXPECT_TRUE(child_->write_all(line + "\n")); }
  // The output up to and including the first line that starts with `prefix` (generous limit:
  // nothing here measures speed).
  std::string until(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (;;) {
      size_t start = 0;
      for (size_t lf; (lf = out_.find('\n', start)) != std::string::npos; start = lf + 1) {
        if (out_.compare(start, prefix.size(), prefix) == 0) {
          std::string got = out_.substr(0, lf + 1);
          out_.erase(0, lf + 1);
          return got;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<size_t>(n));
    }
    ADD_FAILURE() << "no line " << prefix << " in: " << out_ << "\nstderr: " << child_->stderr_text();
    return std::exchange(out_, {});
  }
  int finish() {
    child_->close_stdin();
    auto st = child_->wait();
    return st ? st->code : -1;
  }

 private:
  std::optional<process::Child> child_;
  std::string out_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view l : split_lines(text)) out.emplace_back(l);
  return out;
}

TEST(WhisperInvokeEnv, InstallRecordTranscribeAndCancel) {
  if (!env_present("DISPLAY") || !env_present("PULSE_SERVER")) GTEST_FAIL() << "needs scripts/test-env";
  ASSERT_TRUE(fs::exists(testing::kWhisperCli)) << "whisper-cli was not built (scripts/install-deps)";
  TempDir root;
  const fs::path data = root.path() / "MorvixApp";

  // The release archive: the program built with the project under the archive's names.
  morvix::testing::LoopbackHttps server;
  ASSERT_TRUE(server.ready());
  const fs::path pack = root.path() / "pack";
  fs::create_directories(pack);
  fs::copy_file(testing::kWhisperCli, pack / "whisper-cli.exe");
  for (const char* n : {"whisper.dll", "ggml.dll", "ggml-base.dll", "ggml-cpu.dll"}) write_text(pack / n, n);
  auto zipped = process::run(
      {.argv = {"zip", "-q", "-j", (root.path() / "w.zip").string(), (pack / "whisper-cli.exe").string(),
                (pack / "whisper.dll").string(), (pack / "ggml.dll").string(),
                (pack / "ggml-base.dll").string(), (pack / "ggml-cpu.dll").string()}});
  ASSERT_TRUE(zipped && zipped->status.success());
  const std::string zip = read_file(root.path() / "w.zip").value();
  server.serve_body("w.zip", zip, std::to_string(zip.size()));
  // Long enough to be taken for a model download.
  const std::string model = testing::synthetic_model(whisper::kMinModelDownloadBytes + 4096);
  server.serve_body("o/whisper.cpp/resolve/main/ggml-base.bin", model, std::to_string(model.size()));
  const fs::path settings = root.path() / "settings.json";
  write_text(settings, "{\"ca_file\":\"" + server.ca_file().string() +
                           "\",\"whisper\":{\"model_mirror_host\":\"" + server.host() +
                           "\",\"model_host\":\"" + server.host() +
                           "\",\"model_owner\":\"o\",\"release_archive_url\":\"" + server.url("w.zip") +
                           "\",\"release_archive_sha256\":\"" +
                           whisper::file_sha256(root.path() / "w.zip").value() + "\"}}");

  // Install, record a short take with system sound, transcribe it with the real recogniser.
  auto monitors = capture::list_monitors();
  ASSERT_FALSE(monitors.empty());
  Invoke run(root.path(), {"--settings", settings.string(), "ensure_whisper"},
             {{"OMP_WAIT_POLICY", "passive"}});
  EXPECT_EQ(run.until("null"), "null\n");
  const auto install = lines_of(run.until("event whisper-ready"));
  ASSERT_GE(install.size(), 3u);
  EXPECT_EQ(install.front().rfind("event whisper-progress {\"done\":", 0), 0u) << install.front();
  EXPECT_NE(install.front().find("\"phase\":\"bin\",\"total\":" + std::to_string(zip.size()) + "}"),
            std::string::npos);
  EXPECT_EQ(install[install.size() - 2],
            "event whisper-progress {\"done\":" + std::to_string(model.size()) +
                ",\"phase\":\"model\",\"total\":" + std::to_string(model.size()) + "}");
  EXPECT_EQ(install.back(), "event whisper-ready {\"error\":null,\"ok\":true}");
  EXPECT_EQ(fs::status(data / "whisper" / "whisper-cli.exe").permissions(), fs::perms(0755));
  // The real recogniser runs to its end on the short synthetic model; the padded one that the
  // download needed makes it abort. Both are models to the core.
  write_text(data / "models" / "ggml-base.bin", testing::synthetic_model());

  run.send("start_record {\"target\":{\"kind\":\"monitor\",\"name\":\"" + monitors.front().name +
           "\"},\"maxSeconds\":3,\"mic\":false,\"sysAudioFlag\":true,\"camera\":null}");
  EXPECT_EQ(run.until("null"), "null\n");
  const std::string done = run.until("event record-done");
  ASSERT_NE(done.find("\"ok\":true"), std::string::npos) << done;
  const auto at = done.find("\"path\":\"") + 8;
  const std::string source = done.substr(at, done.find('"', at) - at);

  run.send("transcribe {\"source\":\"" + source + "\",\"lang\":\"zh\"}");
  // The job runs on its own thread: its first event may come before the command's answer.
  auto transcription = lines_of(run.until("event transcribe-done"));
  const auto reply = std::find(transcription.begin(), transcription.end(), "null");
  ASSERT_NE(reply, transcription.end());
  transcription.erase(reply);
  ASSERT_GE(transcription.size(), 4u) << ::testing::PrintToString(transcription);
  EXPECT_EQ(transcription[0], "event transcribe-progress {\"pct\":0,\"stage\":\"extract\"}");
  EXPECT_EQ(transcription[1], "event transcribe-progress {\"pct\":0,\"stage\":\"transcribe\"}");
  EXPECT_EQ(transcription[transcription.size() - 2],
            "event transcribe-progress {\"pct\":100,\"stage\":\"transcribe\"}");
  EXPECT_EQ(transcription.back(),
            "event transcribe-done "
            "{\"cues\":0,\"error\":\"转写结束但没有生成字幕（录音可能是纯静音）\",\"ok\":false}");
  run.send("read_subtitles {\"source\":\"" + source + "\"}");
  EXPECT_EQ(run.until("null"), "null\n");
  run.send("whisper_status {\"source\":\"" + source + "\"}");
  EXPECT_EQ(run.until("{"), "{\"bin\":true,\"cues\":0,\"model\":true,\"srt\":false}\n");
  EXPECT_EQ(run.finish(), 0);

  // A stand-in that writes subtitles, then one that never ends until it is cancelled.
  const fs::path quick = root.path() / "quick" / "whisper-cli";
  testing::write_executable(
      quick,
      testing::fake_recogniser(testing::progress_line(50) +
                               "printf '1\\n00:00:00,500 --> 00:00:01,500\\n你好\\n\\n' > \"$base.srt\""));
  Invoke second(root.path(), {"transcribe", "{\"source\":\"" + source + "\"}"},
                {{"MORVIX_WHISPER_BIN", quick.string()}});
  // The job starts before the answer is written, so its first event may come before the answer.
  std::string events = second.until("event transcribe-done");
  const size_t answer = events.starts_with("null\n") ? 0 : events.find("\nnull\n");
  ASSERT_NE(answer, std::string::npos) << events;
  events.erase(answer == 0 ? 0 : answer + 1, 5);
  EXPECT_EQ(events,
            "event transcribe-progress {\"pct\":0,\"stage\":\"extract\"}\n"
            "event transcribe-progress {\"pct\":0,\"stage\":\"transcribe\"}\n"
            "event transcribe-progress {\"pct\":50,\"stage\":\"transcribe\"}\n"
            "event transcribe-done {\"cues\":1,\"error\":null,\"ok\":true}\n");
  second.send("read_subtitles {\"source\":\"" + source + "\"}");
  EXPECT_EQ(second.until("["), "[{\"start\":0.5,\"end\":1.5,\"text\":\"你好\"}]\n");
  EXPECT_EQ(second.finish(), 0);

  // One that says 5 % and then hangs without a word: the cancel alone has to end it.
  const fs::path slow = root.path() / "slow" / "whisper-cli";
  testing::write_executable(slow, testing::fake_recogniser(testing::progress_line(5) + "exec sleep 600"));
  Invoke third(root.path(), {"transcribe", "{\"source\":\"" + source + "\"}"},
               {{"MORVIX_WHISPER_BIN", slow.string()}});
  auto lines = lines_of(third.until("event transcribe-progress {\"pct\":5"));
  third.send("cancel_transcribe");
  for (auto& l : lines_of(third.until("event transcribe-done"))) lines.push_back(std::move(l));
  // The answers of `transcribe` and `cancel_transcribe` ("null" each) may come anywhere among the
  // job's events, which are exactly these; the cancel's answer even after the end.
  auto answers = std::erase(lines, "null");
  if (answers < 2) answers += third.until("null") == "null\n";
  EXPECT_EQ(answers, 2u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "event transcribe-progress {\"pct\":0,\"stage\":\"extract\"}",
                       "event transcribe-progress {\"pct\":0,\"stage\":\"transcribe\"}",
                       "event transcribe-progress {\"pct\":5,\"stage\":\"transcribe\"}",
                       "event transcribe-done {\"cues\":0,\"error\":\"已取消\",\"ok\":false}"}));
  third.send("cancel_transcribe");
  EXPECT_EQ(third.until("error"), "error: 当前没有转写任务\n");
  EXPECT_EQ(third.finish(), 1);
  // The finished run's subtitles survive the cancelled one.
  EXPECT_EQ(read_file(fs::path(source).replace_extension("srt")).value_or(""),
            "1\n00:00:00,500 --> 00:00:01,500\n你好\n\n");
}

}  // namespace
}  // namespace morvix::commands
