// The export commands (export, cancel_export) and the export thread that renders one take into a
// file per delivery preset, shrinks MP4s over their size target and reports with render-progress
// and one render-done per preset it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app.h"
#include "commands/app_state.h"
#include "morvix/common/clock.h"
#include "morvix/error.h"
#include "morvix/media/encoder.h"
#include "morvix/messages.h"
#include "morvix/process.h"
#include "morvix/render/export.h"
#include "morvix/timeline/edit_slice.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/look.h"
#include "morvix/timeline/subtitles.h"

namespace morvix::commands {

class Dispatcher;

namespace export_msg {
inline constexpr std::string_view kUnknownFormat = "未知的导出格式：{}（可选 mp4/gif/prores）";
inline constexpr std::string_view kMakeDestFailed = "创建导出目录失败：{}";
inline constexpr std::string_view kNoExport = "当前没有导出任务";
inline constexpr std::string_view kBusy = "已有导出任务在进行";
inline constexpr std::string_view kThreadFailed = "启动导出线程失败：{}";
inline constexpr std::string_view kCancelled = msg::kCancelled;
inline constexpr std::string_view kReadSizeFailed = "读取成片大小失败：{}";
inline constexpr std::string_view kFitStartFailed = "启动重压失败：{}";
inline constexpr std::string_view kFitFailed = "重压失败：{}";
inline constexpr std::string_view kReplaceFailed = "替换成片失败：{}";
inline constexpr std::string_view kFitWarning = "[export] 体积收敛失败 preset={}: {}";
inline constexpr std::string_view kBurnWriteWarning = "[export] 写字幕失败 preset={}: {}";
inline constexpr std::string_view kSrtWriteWarning = "[export] 写字幕文件失败 preset={}: {}";
inline constexpr std::string_view kClaimFailed = "创建导出文件失败：{}";
inline constexpr std::string_view kNoFreeName = "导出目录里没有可用的文件名：{}";
inline constexpr std::string_view kOverTarget = "成片 {} MB，超过目标 {} MB（文件已保留）";
}  // namespace export_msg

inline constexpr std::string_view kRenderProgress = "render-progress";
inline constexpr std::string_view kRenderDone = "render-done";

struct ExportPreset {
  std::string_view name;
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<uint64_t> target_bytes;
};
// By exact name; nothing for a name not in the table.
const ExportPreset* find_preset(std::string_view name);

struct ExportFormat {
  std::string_view name;  // "mp4", "gif", "prores"
  std::string_view ext;   // of the output
  bool gif = false;       // rendered to a temporary MP4, then turned into the GIF
  bool with_audio = true;
  bool sized = false;  // the preset's size target applies
  media::EncoderKind encoder() const;
};
// By exact name; nothing for any other text.
std::optional<ExportFormat> find_format(std::string_view name);

// The files of one preset in the destination folder, named after export_p or, where that was
// taken, export_p (n).
struct PresetFiles {
  std::filesystem::path output;  // export_p.<ext>
  std::filesystem::path render;  // what the renderer writes: the output, or export_p.tmp.mp4 for GIF
  std::filesystem::path burn;    // export_p.burn.ass
  std::filesystem::path palette;
  std::filesystem::path fit;
  std::filesystem::path srt;  // the cues beside the output when they are not burned in
};
PresetFiles preset_files(const std::filesystem::path& dest_dir, std::string_view preset,
                         const ExportFormat& format, uint32_t number = 1);

// How far the numbered names go before a folder counts as full.
inline constexpr uint32_t kMaxExportNumber = 9999;
// Takes the first free name of a preset's output (and of its .srt with `with_srt`) in `dest_dir`
// by creating it, empty, where nothing is: an export never writes over a file it did not make.
Result<PresetFiles> claim_preset_files(const std::filesystem::path& dest_dir, std::string_view preset,
                                       const ExportFormat& format, bool with_srt);

// ---- numbers of the command ----

// The destination folder: `dest` when it holds anything but white space, exactly as sent; else
// the source's folder (empty for a bare file name: the current folder), "." without one.
std::filesystem::path export_dest_dir(const std::filesystem::path& source,
                                      const std::optional<std::string>& dest);
// The source length the job estimates with: the last cursor sample's time, 10 s without one.
double source_estimate(const std::optional<timeline::EventsDoc>& doc);
// The source length the renderer plays: the last sample + 0.5 s, unbounded without samples. Cues
// are mapped with it so that burn-in and picture agree.
double render_source_length(const std::optional<timeline::EventsDoc>& doc);
// The output length estimate: the slices' summed output lengths (speeds taken as 0.25 ... 4), at
// least 0.1, or `source_estimate` without slices.
double output_estimate(std::span<const timeline::EditSlice> slices, double source_estimate);
// ceil(60 × seconds) saturated to the unsigned range (0 for negative and NaN).
uint64_t frames_for(double seconds);
// The render's bits per second for a size target over `seconds`; 16,000,000 without a target.
uint32_t render_bitrate(std::optional<uint64_t> target_bytes, double seconds);

// ---- size fitting ----

struct FitRate {
  uint64_t bitrate = 0;
  uint64_t maxrate = 0;
  uint64_t bufsize = 0;
};
// The re-encode's rates for an output of `size` bytes lasting `seconds`, aimed at `target` bytes,
// of which its sound (copied as it is) takes `sound` bytes.
FitRate fit_rate(uint64_t size, uint64_t target, double seconds, uint64_t sound = 0);
// The re-encode's arguments after the program.
std::vector<std::string> fit_argv(const std::filesystem::path& output, const std::filesystem::path& fit,
                                  const FitRate& rate, media::EncoderKind encoder);

// Runs ffmpeg with `argv` (the program first), standard error captured.
using FfmpegRun = std::function<Result<process::Output>(const std::vector<std::string>& argv)>;

// Re-encodes `output` at most twice until it is no larger than `target` bytes. `seconds` is the
// output's real length. Gives the number of re-encodes made.
Result<int> fit_to_target(const std::filesystem::path& ffmpeg, const std::filesystem::path& output,
                          uint64_t target, double seconds, media::EncoderKind encoder, const FfmpegRun& run,
                          uint64_t sound = 0);
// The render-done error of an output of `size` bytes over its preset's `target`.
std::string over_target_message(uint64_t size, uint64_t target);

// ---- events ----

// Where the render stood when it reported its first frame: `done` frames, `elapsed` seconds in.
struct FirstReport {
  uint64_t done = 0;
  double elapsed = 0.0;
};

// render-progress for `done` of `total` frames, `elapsed` seconds into the preset (keys sorted).
// With `first`, the time left follows the pace since the first frame, so the start-up of the
// decoders and the encoder does not count as frames still to come.
std::string render_progress_json(uint64_t done, uint64_t total, double elapsed, std::string_view format,
                                 std::string_view preset, std::optional<FirstReport> first = std::nullopt);
// The render-progress sent before the GIF palette pass.
std::string palette_progress_json(std::string_view preset);

struct RenderDone {
  bool ok = false;
  std::string path;
  std::string preset;
  std::string format;
  double seconds = 0.0;
  std::optional<std::string> error;
};
std::string render_done_json(const RenderDone& done);
void emit_render_done(App& app, const RenderDone& done);

// What an export needs from the world; tests replace parts of it.
struct ExportHooks {
  std::function<Result<render::RenderStats>(const std::filesystem::path& source,
                                            const std::filesystem::path& events,
                                            const std::filesystem::path& output, const render::RenderConfig&)>
      render;
  std::function<Status(const std::filesystem::path& ffmpeg, const std::filesystem::path& video,
                       const std::filesystem::path& output, uint32_t w, uint32_t h, const Flag& cancel)>
      gif;
  FfmpegRun run_ffmpeg;
  // Measures each preset's time; must outlive the job.
  Clock* clock = nullptr;
  // Starts `body` on a detached job thread; fails when no thread could be made.
  std::function<Status(const AppHandle&, std::function<void()> body)> spawn;
};
ExportHooks default_export_hooks();

// The progress operation of one preset: sends render-progress from the renderer's counts.
struct ProgressReporter {
  AppHandle app;
  std::string preset;
  std::string format;
  Clock* clock = nullptr;
  uint64_t start_ns = 0;
  // Set at the first report; the renderer reports from one thread.
  std::shared_ptr<std::optional<FirstReport>> first = std::make_shared<std::optional<FirstReport>>();
  void operator()(uint64_t done, uint64_t total) const;
};
void emit_render_progress(const ProgressReporter& reporter, uint64_t done, uint64_t total);

// Built by `export`, owned by the export thread.
struct ExportJob {
  AppHandle app;
  std::vector<std::string> presets;
  std::filesystem::path dest_dir;
  std::vector<timeline::SubtitleCue> cues;  // output seconds, burned in
  // Output seconds, written beside each output as its .srt (burn-in off).
  std::vector<timeline::SubtitleCue> srt_cues;
  std::filesystem::path source;
  std::vector<timeline::EditSlice> slices;
  std::optional<render::RenderCamera> camera;
  std::string format;
  Flag cancel;
  double duration = 0.0;
  uint64_t total_frames = 0;
  timeline::Look look;  // the take's padding, corners and shadow, the same for every preset
};

// The presets in order, one render-done for each preset started; the slot export_cancel is
// emptied last (when it still holds this job's flag). Nothing escapes it.
void run_export_job(ExportJob job, const ExportHooks& hooks);
void export_thread(ExportJob job, const ExportHooks& hooks);

Status start_export(const AppHandle& app, const std::string& source,
                    const std::optional<std::string>& dest_dir, std::vector<std::string> presets,
                    const std::optional<std::string>& format,
                    std::optional<std::vector<timeline::EditSlice>> slices, std::optional<bool> burn,
                    const std::optional<std::string>& camera_layout,
                    const ExportHooks& hooks = default_export_hooks(),
                    const std::optional<timeline::Look>& look = std::nullopt);
Status cancel_export(AppState& state);
// Cancels the running export and waits up to `timeout` for its job to end, so the renderer removes
// its files before the process goes (the main window is closing). True when none runs any more.
bool stop_export(AppState& state, std::chrono::milliseconds timeout);
// The text render-done shows for a failed preset: the step's own message, and for a frame write
// that failed also why ffmpeg stopped reading (a full disk).
std::string preset_error(const Error& e);

void register_export_commands(Dispatcher& d);
// With the world replaced (tests).
void register_export_commands(Dispatcher& d, ExportHooks hooks);

}  // namespace morvix::commands
