// Transcription and the install of its components: the commands `whisper_status`, `transcribe`,
// `cancel_transcribe` and `ensure_whisper`, their two job threads and their events. Both jobs
// share AppState::job_cancel: at most one of them runs, and `cancel_transcribe` cancels either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app.h"
#include "commands/app_state.h"
#include "morvix/error.h"

namespace morvix::commands {

class Dispatcher;

namespace whisper_msg {
inline constexpr std::string_view kTranscribeBusy = "已有转写任务在进行";
inline constexpr std::string_view kNotReady = "转写组件未就绪，请先点「下载组件」";
inline constexpr std::string_view kBadLanguage = "不支持的语言：{}（可选 auto/zh/en）";
inline constexpr std::string_view kNoJob = "当前没有转写任务";
inline constexpr std::string_view kInstallBusy = "已有转写/下载任务在进行";
inline constexpr std::string_view kTranscribeThreadFailed = "启动转写线程失败：{}";
inline constexpr std::string_view kInstallThreadFailed = "启动下载线程失败：{}";
inline constexpr std::string_view kMakeDirFailed = "创建目录失败：{}";
inline constexpr std::string_view kModelFailed = "模型下载失败：{}";
inline constexpr std::string_view kNamedModelUnusable = "MORVIX_WHISPER_MODEL 指定的文件不是完整的模型：{}";
}  // namespace whisper_msg

inline constexpr std::string_view kTranscribeProgress = "transcribe-progress";
inline constexpr std::string_view kTranscribeDone = "transcribe-done";
inline constexpr std::string_view kWhisperProgress = "whisper-progress";
inline constexpr std::string_view kWhisperReady = "whisper-ready";

// MORVIX_WHISPER_BIN when set and valid UTF-8 (empty included: nothing is found there); else the program
// `whisper-cli` beside this executable, built with the project; else whisper-cli.exe in the data folder's
// `whisper` folder, where the installer unpacks the release archive (it counts as there only with every file
// of the archive's set).
std::filesystem::path whisper_bin_path();
// MORVIX_WHISPER_MODEL when set, not empty and valid UTF-8; else ggml-base.bin in the data
// folder's `models`. A model counts as there only when it is a whole model file. A file the
// variable names is the user's: the install downloads a model to that path only where nothing
// is, and never replaces or deletes what is there.
std::filesystem::path whisper_model_path();
// The folder the installer unpacks the recogniser into, whatever MORVIX_WHISPER_BIN says.
std::filesystem::path whisper_program_dir();

// The recogniser's thread count for `processors` usable processors: 0 (unknown) gives 4, else
// the count clamped to 2..8.
size_t recogniser_threads(unsigned processors);

// What the transcription thread owns.
struct TranscribeJob {
  AppHandle app;
  std::filesystem::path source;
  std::filesystem::path program;
  std::filesystem::path model;
  std::string lang;
  Flag cancel;
};

// Starts a job thread; the commands take one so that a thread that cannot start can be shown.
using JobSpawner = std::function<Status(const AppHandle&, std::function<void()>)>;

// The command bodies (checks in their order, slot filled, thread started).
Status transcribe(const AppHandle& app, const std::string& source, const std::optional<std::string>& lang,
                  const JobSpawner& spawn = start_job_thread);
Status ensure_whisper(const AppHandle& app, const JobSpawner& spawn = start_job_thread);
Status cancel_transcribe(AppState& state);
// {"bin","cues","model","srt"} for the take at `source` (bin and model: ready to run); never fails.
std::string whisper_status_json(const std::filesystem::path& source);

// The job threads. Each sends exactly one end event (`transcribe-done`, `whisper-ready`) after it
// has emptied the slot of its own flag; nothing escapes them.
void transcribe_thread(TranscribeJob job);
void ensure_whisper_thread(AppHandle app, Flag cancel);

// One progress event each; a failure to send is ignored.
void emit_transcribe_progress(App& app, uint32_t pct, std::string_view stage = "transcribe");
void emit_whisper_progress(App& app, std::string_view phase, uint64_t done, uint64_t total);

void register_whisper_commands(Dispatcher& d);

}  // namespace morvix::commands
