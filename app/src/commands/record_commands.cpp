#include "commands/record_commands.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/locations.h"
#include "commands/recording_state.h"
#include "morvix/camera.h"
#include "morvix/capture/recovery.h"
#include "morvix/common/clock.h"
#include "morvix/common/text.h"
#include "morvix/json/writer.h"
#include "morvix/platform/backend.h"

namespace morvix::commands {

namespace fs = std::filesystem;

namespace {

// The page shows a failed step's own message. A frame write that failed also shows why ffmpeg
// stopped reading (a full disk): the only part of it the user can act on.
std::string done_error(const Error& e) {
  std::string text = e.message();
  if (text != media::encoder_msg::kWriteFailed) return text;
  for (const Error* c = e.cause(); c != nullptr; c = c->cause()) text += "：" + c->message();
  return text;
}

std::string fill_one(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

const int64_t g_process_start = [] {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s < 0 ? int64_t{0} : static_cast<int64_t>(s);
}();

// Folders named by a second at or after this process started belong to this run's takes.
bool named_since_start(const fs::path& dir) {
  const std::string name = dir.filename().string();
  int64_t n = 0;
  auto r = std::from_chars(name.data(), name.data() + name.size(), n);
  if (name.empty() || r.ec != std::errc() || r.ptr != name.data() + name.size()) return false;
  return n >= g_process_start;
}

// A take folder listed in the application's state for as long as its recording runs.
struct FolderInUse {
  AppHandle app;
  fs::path dir;
  FolderInUse(AppHandle a, fs::path d) : app(std::move(a)), dir(std::move(d)) {
    app->state().take_folders.with([&](std::set<fs::path>& s) { s.insert(dir); });
  }
  FolderInUse(const FolderInUse&) = delete;
  FolderInUse& operator=(const FolderInUse&) = delete;
  ~FolderInUse() {
    app->state().take_folders.with([&](std::set<fs::path>& s) { s.erase(dir); });
  }
};

Status spawn_detached(std::function<void()> body) {
  auto* heap = new std::function<void()>(std::move(body));
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) {
    delete heap;
    return fail(Error::from_errno(e));
  }
  pthread_attr_setstacksize(&attr, kRecordThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int e = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
        (*fn)();
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    delete heap;
    return fail(Error::from_errno(e));
  }
  return {};
}

int64_t wall_seconds_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s < 0 ? 0 : s;
}

Result<ResolvedTarget> resolve_with(const capture::RecordTarget& target, platform::DisplayProvider* display,
                                    platform::WindowProvider* windows) {
  using capture::RecordTarget;
  ResolvedTarget r;
  if (const auto* m = std::get_if<RecordTarget::Monitor>(&target.value)) {
    auto mon = MORVIX_TRY(capture::find_monitor(*display, m->name));
    if (!mon.width || !mon.height) return fail(std::string(kNoMonitorSettings));
    r.item = platform::CaptureItem::monitor(mon.x, mon.y, *mon.width, *mon.height);
    r.width = *mon.width;
    r.height = *mon.height;
    r.left = mon.x;
    r.top = mon.y;
  } else if (const auto* g = std::get_if<RecordTarget::Region>(&target.value)) {
    auto mon = MORVIX_TRY(capture::find_monitor(*display, g->name));
    if (!mon.width || !mon.height) return fail(std::string(kNoMonitorSettings));
    r.item = platform::CaptureItem::monitor(mon.x, mon.y, *mon.width, *mon.height);
    r.crop = capture::CropRect{g->x, g->y, g->w, g->h};
    // The rectangle the picture shows: the region moved inside its monitor, as the capture crops it.
    const capture::CropRect shown = capture::effective_crop(*r.crop, *mon.width, *mon.height);
    r.width = shown.w;
    r.height = shown.h;
    r.left = static_cast<int32_t>(static_cast<int64_t>(mon.x) + shown.x);
    r.top = static_cast<int32_t>(static_cast<int64_t>(mon.y) + shown.y);
  } else {
    const auto& w = std::get<RecordTarget::Window>(target.value);
    auto id = MORVIX_TRY(capture::find_window(*windows, w.title));
    MORVIX_TRY(capture::ensure_not_minimized(*windows, id));
    // The capture shows the client area: the frame of the window manager is no part of it.
    auto rect = MORVIX_TRY(capture::client_rect(*windows, id));
    r.item = platform::CaptureItem::of_window(id);
    r.width = rect.width;
    r.height = rect.height;
    r.left = rect.left;
    r.top = rect.top;
  }
  return r;
}

}  // namespace

Result<ResolvedTarget> resolve_target(const capture::RecordTarget& target, platform::DisplayProvider& display,
                                      platform::WindowProvider& windows) {
  return resolve_with(target, &display, &windows);
}

Result<ResolvedTarget> resolve_target(const capture::RecordTarget& target) {
  // Only the provider the target needs is opened.
  if (std::holds_alternative<capture::RecordTarget::Window>(target.value)) {
    auto windows = platform::backend().windows();
    return resolve_with(target, nullptr, windows.get());
  }
  auto display = platform::backend().display();
  return resolve_with(target, display.get(), nullptr);
}

platform::PickRequest pick_request(const capture::RecordTarget& target, const fs::path& token_folder) {
  platform::PickRequest r;
  r.kind = std::holds_alternative<capture::RecordTarget::Window>(target.value)
               ? platform::SourceKind::window
               : platform::SourceKind::monitor;
  r.token_folder = token_folder;
  return r;
}

Result<ResolvedTarget> resolve_picked(const capture::RecordTarget& target,
                                      const platform::PickedSource& picked) {
  using capture::RecordTarget;
  ResolvedTarget r;
  platform::Rect area = picked.area;
  const auto* region = std::get_if<RecordTarget::Region>(&target.value);
  const auto* monitor = std::get_if<RecordTarget::Monitor>(&target.value);
  if ((area.width <= 0 || area.height <= 0) && (region || monitor)) {
    // The desktop did not say where its stream lies: the monitor of that name does.
    auto display = platform::backend().display();
    auto mon = MORVIX_TRY(capture::find_monitor(*display, region ? region->name : monitor->name));
    if (!mon.width || !mon.height) return fail(std::string(kNoMonitorSettings));
    area = platform::Rect{mon.x, mon.y, int32_t(*mon.width), int32_t(*mon.height)};
  }
  // 0 for a window: the desktop does not say how large it is, and its pictures will.
  const uint32_t width = uint32_t(std::max(area.width, 0));
  const uint32_t height = uint32_t(std::max(area.height, 0));
  r.item.kind = picked.kind == platform::SourceKind::window ? platform::CaptureItem::Kind::window
                                                            : platform::CaptureItem::Kind::monitor;
  r.item.x = area.x;
  r.item.y = area.y;
  r.item.width = width;
  r.item.height = height;
  r.item.picked = picked.stream;
  r.item.cursor_positions = picked.cursor_positions;
  r.width = width;
  r.height = height;
  r.left = area.x;
  r.top = area.y;
  if (region) {
    r.crop = capture::CropRect{region->x, region->y, region->w, region->h};
    const capture::CropRect shown = capture::effective_crop(*r.crop, width, height);
    r.width = shown.w;
    r.height = shown.h;
    r.left = static_cast<int32_t>(static_cast<int64_t>(area.x) + shown.x);
    r.top = static_cast<int32_t>(static_cast<int64_t>(area.y) + shown.y);
  }
  return r;
}

std::string record_done_json(const RecordDone& d) {
  json::JsonWriter w;
  w.begin_object();
  w.key("ok").value(d.ok);
  w.key("dir").value(d.dir);
  w.key("path").value(d.path);
  w.key("frames").value(d.frames);
  w.key("audio_tracks").value(d.audio_tracks);
  w.key("seconds").value(d.seconds);
  w.key("error").value(d.error);
  w.end_object();
  return w.take();
}

RecordHooks default_record_hooks() {
  RecordHooks h;
  h.pick = [](const capture::RecordTarget& t) {
    return platform::backend().pick(pick_request(t, data_dir()));
  };
  h.resolve = [](const capture::RecordTarget& t) { return resolve_target(t); };
  h.run = [](const ResolvedTarget& t, const fs::path& output, const capture::RecordOptions& o) {
    return capture::run_recording(t.item, t.width, t.height, t.left, t.top, output, o);
  };
  h.wall_seconds = wall_seconds_now;
  h.spawn = spawn_detached;
  return h;
}

Result<fs::path> make_take_folder(const fs::path& projects, int64_t seconds) {
  constexpr int kAttempts = 1000;
  std::error_code ec;
  fs::create_directories(projects, ec);
  if (ec) return fail(ec.message());
  int64_t n = seconds < 0 ? 0 : seconds;
  for (int i = 0; i < kAttempts; ++i, ++n) {
    const fs::path dir = projects / std::to_string(n);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(std::strerror(errno));
    // Only a real folder of ours: a file or a symlink of that name (which could send the take
    // elsewhere) is passed over, and so is a folder that holds an earlier take of the same second.
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (fs::is_empty(dir, ec) && !ec) return dir;
  }
  return fail(std::strerror(EEXIST));
}

Result<ClaimedFolder> claim_take_folder(const fs::path& projects, int64_t seconds) {
  constexpr int kAttempts = 1000;
  int64_t n = seconds < 0 ? 0 : seconds;
  for (int i = 0; i < kAttempts; ++i) {
    fs::path dir = MORVIX_TRY(make_take_folder(projects, n));
    auto lock = timeline::take::try_lock_take(dir);
    std::error_code ec;
    // Empty once locked: nobody else claimed it between the look and the lock.
    if (lock && fs::is_empty(dir, ec) && !ec) return ClaimedFolder{std::move(dir), std::move(*lock)};
    const std::string name = dir.filename().string();
    std::from_chars(name.data(), name.data() + name.size(), n);
    ++n;
  }
  return fail(std::strerror(EEXIST));
}

capture::RecordOptions record_options(const RecordJob& job, const fs::path& ffmpeg,
                                      const std::optional<capture::CropRect>& crop) {
  capture::RecordOptions o;
  o.ffmpeg = ffmpeg;
  o.camera = job.camera;
  o.max_duration = capture::clamp_max_duration(job.max_seconds);
  o.pause = capture::Flag(job.session, &job.session->pause);
  o.stop = capture::Flag(job.session, &job.session->stop);
  o.crop = crop;
  o.fps = 60;
  o.bitrate = 16'000'000;
  o.mic = job.mic;
  o.system_audio = job.system_audio;
  o.encoder = media::default_h264_encoder();
  o.gate = job.gate;
  return o;
}

void record_thread(RecordJob job, const RecordHooks& hooks) {
  const auto started = std::chrono::steady_clock::now();
  RecordDone done;
  done.dir = path_text(job.dir);
  done.path = path_text(job.output);
  try {
    const fs::path ffmpeg = resolve_ffmpeg(*job.app);
    auto outcome = [&]() -> Result<capture::RecordResult> {
      auto target =
          MORVIX_TRY(job.picked.stream ? resolve_picked(job.target, job.picked) : hooks.resolve(job.target));
      return hooks.run(target, job.output, record_options(job, ffmpeg, target.crop));
    }();
    if (outcome) {
      done.ok = true;
      done.frames = outcome->frames;
      done.audio_tracks = outcome->audio_tracks;
      done.seconds = static_cast<double>(outcome->active_ms) / 1000.0;
    } else {
      done.error = done_error(outcome.error());
    }
  } catch (...) {
    done.ok = false;
    done.frames = 0;
    done.audio_tracks = 0;
    done.error = exception_text(std::current_exception());
  }
  // A take that failed before it was ready lets start_record answer now.
  if (job.gate) job.gate->close();
  if (!done.ok) {
    done.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A take that failed before it wrote anything leaves no empty folder behind.
    ::rmdir(job.dir.c_str());
  }
  try {
    job.app->emit_event(kRecordDone, record_done_json(done));
  } catch (...) {
  }
  job.app->state().recording.with([](std::shared_ptr<RecordingSession>& s) { s.reset(); });
}

Status start_record(const AppHandle& app, capture::RecordTarget target, double max_seconds, bool mic,
                    bool system_audio, std::optional<std::string> camera, const RecordHooks& hooks) {
  auto session = std::make_shared<RecordingSession>();
  const bool stored = app->state().recording.with([&](std::shared_ptr<RecordingSession>& s) {
    if (s) return false;
    s = session;
    return true;
  });
  if (!stored) return fail(std::string(kAlreadyRecording));
  auto empty_slot = [&] {
    app->state().recording.with([](std::shared_ptr<RecordingSession>& s) { s.reset(); });
  };
  platform::PickedSource picked;
  if (hooks.pick) {
    auto chosen = hooks.pick(target);
    if (!chosen) {
      empty_slot();
      return fail(chosen.error().message());
    }
    picked = std::move(*chosen);
    // A stop while the dialog was open (the hot key) takes back the start: no take, no folder.
    if (session->stop.load()) {
      empty_slot();
      return fail(std::string(platform::capture_messages::kPickCancelled));
    }
  }

  auto claimed = claim_take_folder(projects_dir(), hooks.wall_seconds());
  if (!claimed) {
    empty_slot();
    return fail(fill_one(kMakeTakeFolderFailed, claimed.error().message()));
  }
  RecordJob job;
  job.app = app;
  job.dir = claimed->dir;
  job.output = timeline::take::capture_path(claimed->dir);
  job.camera = std::move(camera);
  job.target = std::move(target);
  job.picked = std::move(picked);
  job.session = session;
  job.max_seconds = max_seconds;
  job.mic = mic;
  job.system_audio = system_audio;
  // The page starts its timer when this call answers: once the take is ready (see StartGate).
  auto gate = std::make_shared<capture::StartGate>();
  job.gate = gate;

  // The job token keeps morvix-invoke (and a shell waiting for jobs) alive until the take is done.
  auto token = std::make_shared<App::JobToken>(app->begin_job());
  auto in_use = std::make_shared<FolderInUse>(app, claimed->dir);
  // Held until the take is finished, so no other process's recovery takes the folder for an
  // interrupted one.
  auto lock = std::make_shared<timeline::take::TakeLock>(std::move(claimed->lock));
  const fs::path dir = claimed->dir;
  auto shared_job = std::make_shared<RecordJob>(std::move(job));
  auto spawned = hooks.spawn([shared_job, token, in_use, lock, hooks]() mutable {
    record_thread(std::move(*shared_job), hooks);
    lock.reset();
    in_use.reset();
    token->release();
  });
  if (!spawned) {
    ::rmdir(dir.c_str());  // only when it is still empty
    lock.reset();
    in_use.reset();
    token->release();
    empty_slot();
    return fail(fill_one(kRecordThreadFailed, spawned.error().message()));
  }
  (void)gate->answer(capture::kStartWait);
  return {};
}

bool take_folder_in_use(AppState& state, const fs::path& dir) {
  return state.take_folders.with([&](const std::set<fs::path>& s) { return s.count(dir) != 0; });
}

int64_t process_start_seconds() { return g_process_start; }

void recover_interrupted(AppHandle app) {
  try {
    const uint64_t count = capture::recover_projects(
        resolve_ffmpeg(*app), projects_dir(),
        [&](const fs::path& dir) { return take_folder_in_use(app->state(), dir) || named_since_start(dir); });
    if (count == 0) return;
    json::JsonWriter w;
    w.begin_object();
    w.key("count").value(count);
    w.end_object();
    app->emit_event(kRecoveryDone, w.take());
  } catch (...) {
    // The recovery reports nothing; the folders are tried again at the next start.
  }
}

namespace {

Status start_record_command(Context& ctx, capture::RecordTarget target, double max_seconds, bool mic,
                            bool system_audio, std::optional<std::string> camera) {
  return start_record(ctx.app, std::move(target), max_seconds, mic, system_audio, std::move(camera));
}

Status stop_record_command(Context& ctx) { return stop_record_body(ctx.state()); }
Status pause_record_command(Context& ctx) { return set_record_paused(ctx.state(), true); }
Status resume_record_command(Context& ctx) { return set_record_paused(ctx.state(), false); }

Result<Reply> list_cameras_command(Context& ctx) {
  json::JsonWriter w;
  w.begin_array();
  for (const auto& name : camera::list_cameras(resolve_ffmpeg(*ctx.app))) w.value(name);
  w.end_array();
  return Reply::json_text(w.take());
}

}  // namespace

void register_record_commands(Dispatcher& d) {
  // Async: it answers once the take is ready, which may take seconds, and the window stays live.
  d.add_async("start_record", start_record_command, arg<capture::RecordTarget>("target"),
              arg<double>("maxSeconds"), arg<bool>("mic"), arg<bool>("sysAudioFlag"),
              arg<std::optional<std::string>>("camera"));
  d.add_sync("stop_record", stop_record_command);
  d.add_sync("pause_record", pause_record_command);
  d.add_sync("resume_record", resume_record_command);
  d.add_sync("list_cameras", list_cameras_command);
}

}  // namespace morvix::commands
