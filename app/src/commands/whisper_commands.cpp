#include "commands/whisper_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "commands/confined_paths.h"
#include "commands/dispatcher.h"
#include "commands/locations.h"
#include "morvix/common/env.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/json/writer.h"
#include "morvix/media/partial_file.h"
#include "morvix/timeline/subtitles.h"
#include "morvix/timeline/take_folder.h"
#include "morvix/whisper/archive.h"
#include "morvix/whisper/download.h"
#include "morvix/whisper/model_file.h"
#include "morvix/whisper/recogniser.h"

namespace morvix::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModelName = "base";
constexpr std::string_view kArchiveName = "whisper-bin.zip";
constexpr std::string_view kBuiltProgram = "whisper-cli";
constexpr std::string_view kInstalledProgram = "whisper-cli.exe";

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::optional<fs::path> path_var(const char* name) {
  auto v = env_var(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return fs::path(*v);
}

// The installer's program counts only with the whole set it came with beside it.
bool program_ready() {
  const fs::path bin = whisper_bin_path();
  if (bin != whisper_program_dir() / kInstalledProgram) return exists_any(bin);
  return whisper::files_present(whisper_program_dir(), whisper::required_files());
}

// A model that cannot load (empty, of another kind, cut short) counts as missing, so the next
// install replaces it.
bool model_ready() { return whisper::check_model_file(whisper_model_path()).has_value(); }

bool model_named() {
  auto v = path_var("MORVIX_WHISPER_MODEL");
  return v && !v->empty();
}

// A model the user named that is there but cannot load: said so by name, not downloaded over.
Status check_named_model() {
  if (!model_named()) return {};
  const fs::path model = whisper_model_path();
  if (!exists_any(model)) return {};
  if (auto st = whisper::check_model_file(model); !st)
    return fail(fill_placeholders(whisper_msg::kNamedModelUnusable, {path_text(model)}),
                std::move(st).error());
  return {};
}

std::string fill(std::string_view pattern, std::string_view value) {
  return fill_placeholders(pattern, {std::string(value)});
}

void send_quietly(App& app, std::string_view name, const std::string& payload) {
  try {
    app.emit_event(name, payload);
  } catch (...) {
  }
}

// The job's last step: the slot is emptied before the end event goes out, so a page that starts
// the next job as soon as it hears of the end is not refused. A slot that holds another job's
// flag is left alone.
void finish_job(App& app, const Flag& flag, std::string_view event, const std::string& payload) {
  app.state().job_cancel.with([&](Flag& f) {
    if (f == flag) f.reset();
  });
  send_quietly(app, event, payload);
}

std::string end_payload_text(std::string_view first_key, std::optional<uint64_t> cues,
                             const std::optional<std::string>& error) {
  json::JsonWriter w;
  w.begin_object();
  if (cues) w.key(first_key).value(*cues);
  w.key("error").value(error);
  w.key("ok").value(!error.has_value());
  w.end_object();
  return w.take();
}

// Fills the job slot with a fresh flag and starts the thread; a thread that cannot start leaves
// the slot as it found it.
Status start_job(const AppHandle& app, const Flag& flag, const JobSpawner& spawn, std::function<void()> body,
                 std::string_view thread_failed) {
  app->state().job_cancel.with([&](Flag& f) { f = flag; });
  Status started = [&]() -> Status {
    try {
      return spawn(app, std::move(body));
    } catch (...) {
      return fail(exception_text(std::current_exception()));
    }
  }();
  if (!started) {
    app->state().job_cancel.with([&](Flag& f) {
      if (f == flag) f.reset();
    });
    return fail(fill(thread_failed, started.error().message()));
  }
  return {};
}

bool slot_busy(AppState& state) {
  return state.job_cancel.with([](Flag& f) { return static_cast<bool>(f); });
}

// ---- transcription ----

Result<uint64_t> transcribe_work(const TranscribeJob& job) {
  App& app = *job.app;
  const fs::path audio = timeline::take::transcribe_wav_path(job.source);
  emit_transcribe_progress(app, 0, "extract");
  const fs::path ffmpeg = resolve_ffmpeg(app);
  MORVIX_TRY(whisper::extract_audio(ffmpeg, job.source, audio));
  emit_transcribe_progress(app, 0, "transcribe");

  // The recogniser writes beside the take under a name of its own; the take's subtitles are
  // replaced only by a finished run, so a cancel or a failure keeps the ones it had.
  const fs::path base = side_file(job.source, "transcribe");
  const fs::path fresh = whisper::subtitle_path(base);
  auto ran = whisper::run_whisper_cli(
      job.program, job.model, audio, base, job.lang, recogniser_threads(usable_processors()),
      [&app](uint32_t pct) { emit_transcribe_progress(app, pct); }, job.cancel.get());
  // A failed run keeps the sound for a look at what went wrong; a cancelled one wants nothing left.
  if (!ran && job.cancel && job.cancel->load()) remove_quietly(audio);
  if (!ran) return fail(std::move(ran.error()));
  remove_quietly(audio);

  const fs::path srt = timeline::take::srt_path(job.source);
  if (auto st = media::PartialFile(fresh, srt).commit(); !st)
    return fail(std::string(whisper::kMsgRenameFailed) + path_text(srt), Error(st.error().message()));
  auto cues = MORVIX_TRY(timeline::read_srt(srt));
  return static_cast<uint64_t>(cues.size());
}

// ---- install ----

Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fill(whisper_msg::kMakeDirFailed, ec.message()));
  return {};
}

Status install_program(App& app, const whisper::Sources& s, const std::atomic<bool>* cancel) {
  // Without a digest to check against, the archive would be fetched only to be refused.
  if (!whisper::valid_sha256_setting(s.release_archive_sha256)) {
    return fail(std::string(whisper::kMsgDigestNotSet));
  }
  const fs::path dir = whisper_program_dir();
  MORVIX_TRY(make_dirs(dir));
  const fs::path archive = dir / kArchiveName;
  MORVIX_TRY(whisper::download_file(
      s.release_archive_url, archive,
      [&app](uint64_t done, uint64_t total) { emit_whisper_progress(app, "bin", done, total); }, cancel));
  if (auto checked = whisper::check_sha256(archive, s.release_archive_sha256); !checked) {
    remove_quietly(archive);
    return checked;
  }
  MORVIX_TRY(whisper::install_zip_files(archive, s.release_archive_files, dir));
  remove_quietly(archive);
  return {};
}

Status install_model(App& app, const whisper::Sources& s, const std::atomic<bool>* cancel) {
  const fs::path model = whisper_model_path();
  fs::path parent = model.parent_path();
  if (parent.empty()) parent = ".";
  MORVIX_TRY(make_dirs(parent));
  std::string last;
  for (const std::string& url : whisper::model_urls(kModelName)) {
    auto got = whisper::download_file(
        url, model,
        [&app](uint64_t done, uint64_t total) { emit_whisper_progress(app, "model", done, total); }, cancel,
        s.model_sha256,
        [&url](const fs::path& body) -> Status {
          if (auto checked = whisper::check_downloaded_model(body); !checked)
            return fail(std::string(whisper::kMsgNotAModel) + url, std::move(checked.error()));
          return {};
        });
    // A failed download never reaches the model's name (only a whole body is renamed to it), so
    // what is there is not this install's to delete.
    if (got) return {};
    last = got.error().message();
  }
  return fail(fill(whisper_msg::kModelFailed, last));
}

Status install_work(App& app, const std::atomic<bool>* cancel) {
  const whisper::Sources s = whisper::sources();
  MORVIX_TRY(check_named_model());
  if (!program_ready()) MORVIX_TRY(install_program(app, s, cancel));
  if (!model_ready()) MORVIX_TRY(install_model(app, s, cancel));
  return {};
}

}  // namespace

fs::path whisper_program_dir() { return data_dir() / "whisper"; }

fs::path whisper_bin_path() {
  if (auto v = path_var("MORVIX_WHISPER_BIN")) return *v;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    if (fs::path built = exe.parent_path() / kBuiltProgram; exists_any(built)) return built;
  }
  return whisper_program_dir() / kInstalledProgram;
}

fs::path whisper_model_path() {
  // An empty model path would have the install download into the working folder: it counts as
  // not set.
  if (auto v = path_var("MORVIX_WHISPER_MODEL"); v && !v->empty()) return *v;
  return data_dir() / "models" / ("ggml-" + std::string(kModelName) + ".bin");
}

size_t recogniser_threads(unsigned processors) {
  if (processors == 0) return 4;
  return std::clamp<size_t>(processors, 2, 8);
}

void emit_transcribe_progress(App& app, uint32_t pct, std::string_view stage) {
  json::JsonWriter w;
  w.begin_object();
  w.key("pct").value(static_cast<uint64_t>(pct));
  w.key("stage").value(stage);
  w.end_object();
  send_quietly(app, kTranscribeProgress, w.take());
}

void emit_whisper_progress(App& app, std::string_view phase, uint64_t done, uint64_t total) {
  json::JsonWriter w;
  w.begin_object();
  w.key("done").value(done);
  w.key("phase").value(phase);
  w.key("total").value(total);
  w.end_object();
  send_quietly(app, kWhisperProgress, w.take());
}

void transcribe_thread(TranscribeJob job) {
  std::optional<std::string> error;
  uint64_t cues = 0;
  try {
    auto r = transcribe_work(job);
    if (r) {
      cues = *r;
    } else {
      error = r.error().message();
    }
  } catch (...) {
    error = exception_text(std::current_exception());
  }
  finish_job(*job.app, job.cancel, kTranscribeDone, end_payload_text("cues", error ? 0 : cues, error));
}

void ensure_whisper_thread(AppHandle app, Flag cancel) {
  std::optional<std::string> error;
  try {
    if (auto r = install_work(*app, cancel.get()); !r) error = r.error().message();
  } catch (...) {
    error = exception_text(std::current_exception());
  }
  finish_job(*app, cancel, kWhisperReady, end_payload_text({}, std::nullopt, error));
}

Status transcribe(const AppHandle& app, const std::string& source, const std::optional<std::string>& lang,
                  const JobSpawner& spawn) {
  MORVIX_TRY(check_take_path(source));
  const fs::path src(source);
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return fail(kSourceMissing);
  if (slot_busy(app->state())) return fail(std::string(whisper_msg::kTranscribeBusy));
  TranscribeJob job;
  job.program = whisper_bin_path();
  job.model = whisper_model_path();
  MORVIX_TRY(check_named_model());
  if (!program_ready() || !model_ready()) return fail(std::string(whisper_msg::kNotReady));
  job.lang = lang.value_or("auto");
  if (job.lang != "auto" && job.lang != "zh" && job.lang != "en") {
    return fail(fill(whisper_msg::kBadLanguage, job.lang));
  }
  job.app = app;
  job.source = src;
  job.cancel = make_flag();
  const Flag flag = job.cancel;
  return start_job(
      app, flag, spawn, [job = std::move(job)]() mutable { transcribe_thread(std::move(job)); },
      whisper_msg::kTranscribeThreadFailed);
}

Status ensure_whisper(const AppHandle& app, const JobSpawner& spawn) {
  if (slot_busy(app->state())) return fail(std::string(whisper_msg::kInstallBusy));
  const Flag flag = make_flag();
  return start_job(
      app, flag, spawn, [app, flag] { ensure_whisper_thread(app, flag); }, whisper_msg::kInstallThreadFailed);
}

Status cancel_transcribe(AppState& state) {
  const bool had = state.job_cancel.with([](Flag& f) {
    if (!f) return false;
    f->store(true);
    return true;
  });
  if (!had) return fail(std::string(whisper_msg::kNoJob));
  return {};
}

std::string whisper_status_json(const fs::path& source) {
  const fs::path srt = timeline::take::srt_path(source);
  uint64_t cues = 0;
  if (auto text = read_file(srt); text && is_valid_utf8(*text)) cues = timeline::parse_srt(*text).size();
  json::JsonWriter w;
  w.begin_object();
  w.key("bin").value(program_ready());
  w.key("cues").value(cues);
  w.key("model").value(model_ready());
  w.key("srt").value(exists_any(srt));
  w.end_object();
  return w.take();
}

namespace {

Result<Reply> whisper_status_command(Context&, std::string source) {
  MORVIX_TRY(check_take_path(source));
  return Reply::json_text(whisper_status_json(source));
}
Status transcribe_command(Context& ctx, std::string source, std::optional<std::string> lang) {
  return transcribe(ctx.app, source, lang);
}
Status cancel_transcribe_command(Context& ctx) { return cancel_transcribe(ctx.state()); }
Status ensure_whisper_command(Context& ctx) { return ensure_whisper(ctx.app); }

}  // namespace

void register_whisper_commands(Dispatcher& d) {
  d.add_sync("whisper_status", whisper_status_command, arg<std::string>("source"));
  d.add_sync("transcribe", transcribe_command, arg<std::string>("source"),
             arg<std::optional<std::string>>("lang"));
  d.add_sync("cancel_transcribe", cancel_transcribe_command);
  d.add_sync("ensure_whisper", ensure_whisper_command);
}

}  // namespace morvix::commands
