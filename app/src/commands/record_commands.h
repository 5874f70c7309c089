// The recording commands (start, stop, pause, resume, the camera list) and the recording thread
// that runs one take and reports it with `record-done`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app.h"
#include "commands/app_state.h"
#include "morvix/capture/recording.h"
#include "morvix/capture/targets.h"
#include "morvix/error.h"
#include "morvix/platform/backend.h"
#include "morvix/platform/display.h"
#include "morvix/platform/screen_capture.h"
#include "morvix/platform/windows.h"
#include "morvix/timeline/take_folder.h"

namespace morvix::commands {

class Dispatcher;

inline constexpr std::string_view kAlreadyRecording = "已经在录制中";
inline constexpr std::string_view kMakeTakeFolderFailed = "创建项目目录失败：{}";
inline constexpr std::string_view kRecordThreadFailed = "启动录制线程失败：{}";
inline constexpr std::string_view kNoMonitorSettings = "Failed to get the monitor's display settings.";
inline constexpr std::string_view kRecordDone = "record-done";
inline constexpr std::string_view kRecoveryDone = "recovery-done";
inline constexpr size_t kRecordThreadStack = 2 * 1024 * 1024;

// A target turned into what the capture records and the area it covers on the desktop.
struct ResolvedTarget {
  platform::CaptureItem item;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t left = 0;
  int32_t top = 0;
  std::optional<capture::CropRect> crop;
};

Result<ResolvedTarget> resolve_target(const capture::RecordTarget& target, platform::DisplayProvider& display,
                                      platform::WindowProvider& windows);
// Against the desktop through the chosen back end.
Result<ResolvedTarget> resolve_target(const capture::RecordTarget& target);
// A target whose source the desktop chose (a pick that gave a stream): the stream is what is
// recorded; a region crops it, placed by the monitor the stream shows.
Result<ResolvedTarget> resolve_picked(const capture::RecordTarget& target,
                                      const platform::PickedSource& picked);

// What the pick of a target asks the desktop for: a window for a window target, else a monitor.
platform::PickRequest pick_request(const capture::RecordTarget& target,
                                   const std::filesystem::path& token_folder);

// The payload of `record-done`.
struct RecordDone {
  bool ok = false;
  std::string dir;
  std::string path;
  uint64_t frames = 0;
  uint64_t audio_tracks = 0;
  double seconds = 0.0;
  std::optional<std::string> error;
};
std::string record_done_json(const RecordDone& done);

// What a take needs from the world; tests replace parts of it.
struct RecordHooks {
  // The desktop's choice of the source, made before the take folder exists, so that a dialog the
  // person cancels (or a refusal) leaves nothing behind. Unset: nothing to choose (X11's pick).
  std::function<Result<platform::PickedSource>(const capture::RecordTarget&)> pick;
  std::function<Result<ResolvedTarget>(const capture::RecordTarget&)> resolve;
  std::function<Result<capture::RecordResult>(const ResolvedTarget&, const std::filesystem::path& output,
                                              const capture::RecordOptions&)>
      run;
  // Wall-clock seconds since 1970 (0 before it).
  std::function<int64_t()> wall_seconds;
  // Starts `body` on a detached thread; false when no thread could be made (with the reason).
  std::function<Status(std::function<void()> body)> spawn;
};
RecordHooks default_record_hooks();

// The inputs of the recording thread.
struct RecordJob {
  AppHandle app;
  std::filesystem::path output;
  std::filesystem::path dir;
  std::optional<std::string> camera;
  capture::RecordTarget target;
  // What the pick chose; a stream in it is what the take records.
  platform::PickedSource picked;
  std::shared_ptr<RecordingSession> session;
  double max_seconds = 3600;
  bool mic = false;
  bool system_audio = false;
  // start_record answers through it once the take is ready; the take counts from that answer.
  std::shared_ptr<capture::StartGate> gate;
};

// The take folder under `projects` for `seconds`: N itself, or, when a folder N exists and holds
// anything, or something other than a folder (a file, a symlink) has the name N, the next number
// whose folder is missing or empty. Created with its parents.
Result<std::filesystem::path> make_take_folder(const std::filesystem::path& projects, int64_t seconds);

// A take folder as make_take_folder finds it, locked for the take: an empty folder that another
// process has locked for its own take of the same second is passed over as well.
struct ClaimedFolder {
  std::filesystem::path dir;
  timeline::take::TakeLock lock;
};
Result<ClaimedFolder> claim_take_folder(const std::filesystem::path& projects, int64_t seconds);

// The options the recording thread records with.
capture::RecordOptions record_options(const RecordJob& job, const std::filesystem::path& ffmpeg,
                                      const std::optional<capture::CropRect>& crop);

// The body of the recording thread: runs the take, sends exactly one `record-done`, then empties
// the recording slot. Nothing escapes it.
void record_thread(RecordJob job, const RecordHooks& hooks);

Status start_record(const AppHandle& app, capture::RecordTarget target, double max_seconds, bool mic,
                    bool system_audio, std::optional<std::string> camera,
                    const RecordHooks& hooks = default_record_hooks());

// The take folders whose recording still runs in this process (the recovery leaves them alone).
bool take_folder_in_use(AppState& state, const std::filesystem::path& dir);

// The recovery thread's body (handed to on_setup): one pass over the projects folder, `recovery-done`
// when it rebuilt anything. Folders of a take that records now, and folders named at or after this process's
// start, are not touched.
void recover_interrupted(AppHandle app);

// Wall-clock seconds at which this process started.
int64_t process_start_seconds();

void register_record_commands(Dispatcher& d);

}  // namespace morvix::commands
