#include "commands/export_commands.h"

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "commands/confined_paths.h"
#include "commands/dispatcher.h"
#include "commands/locations.h"
#include "morvix/common/clock.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/common/warn.h"
#include "morvix/json/writer.h"
#include "morvix/media/encoder.h"
#include "morvix/media/ffmpeg_args.h"
#include "morvix/media/partial_file.h"
#include "morvix/render/burn_in.h"
#include "morvix/timeline/camera_meta.h"
#include "morvix/timeline/doc_records.h"
#include "morvix/timeline/take_folder.h"

namespace morvix::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::array<ExportPreset, 4> kPresets = {{
    {"slack", 1280, 720, 9'500'000},
    {"email", 1920, 1080, 24'000'000},
    {"portal", 2560, 1440, std::nullopt},
    {"vertical", 1080, 1920, 18'000'000},
}};

constexpr std::array<ExportFormat, 3> kFormats = {{
    {"mp4", "mp4", false, true, true},
    {"gif", "gif", true, false, false},
    {"prores", "mov", false, true, false},
}};

constexpr double kUnknownSourceLength = 10.0;
constexpr uint32_t kFps = 60;
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// A double as an unsigned count, cut toward zero: NaN and negatives give 0, values past the range
// its largest value (a bare cast would be undefined there).
uint64_t trunc_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

uint64_t clamp_rate(uint64_t v, uint64_t lo, uint64_t hi) { return std::clamp(std::min(v, kU32Max), lo, hi); }

std::string fill_in(std::string_view pattern, std::string_view a, std::string_view b = {}) {
  return fill_placeholders(pattern, {a, b});
}

// The system's own words at the bottom of an error's chain.
std::string system_text(const Error& e) {
  const Error* x = &e;
  while (x->cause() != nullptr) x = x->cause();
  return x->message();
}

double seconds_since(Clock& clock, uint64_t start_ns) {
  const uint64_t now = clock.now();
  return now > start_ns ? static_cast<double>(now - start_ns) / 1e9 : 0.0;
}

bool cancelled(const Flag& f) { return f && f->load(std::memory_order_acquire); }

std::optional<timeline::EventsDoc> load_events(const fs::path& source) {
  auto bytes = read_file(timeline::take::events_path(source));
  if (!bytes) return std::nullopt;
  auto doc = timeline::read_events_doc(*bytes);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::optional<render::RenderCamera> load_camera(const fs::path& source,
                                                const std::optional<std::string>& layout) {
  if (!layout) return std::nullopt;
  render::CamLayout kind;
  if (*layout == "overlay") {
    kind = render::CamLayout::overlay;
  } else if (*layout == "split") {
    kind = render::CamLayout::split;
  } else if (*layout == "full") {
    kind = render::CamLayout::full;
  } else {
    return std::nullopt;
  }
  auto meta = timeline::CameraMeta::load(timeline::take::camera_meta_path(source));
  if (!meta) return std::nullopt;
  const fs::path video = timeline::take::camera_video_path(source);
  struct stat st;
  if (::stat(video.c_str(), &st) != 0) return std::nullopt;
  return render::RenderCamera{video, std::move(*meta), kind};
}

void empty_slot_if_own(AppState& state, const Flag& own) {
  state.export_cancel.with([&](Flag& f) {
    if (f == own) f.reset();
  });
}

void send(App& app, std::string_view name, const std::string& payload) {
  try {
    app.emit_event(name, payload);
  } catch (...) {
  }
}

// One preset from its burn-in file to its size fitting; fills `done` and says whether the job stops.
bool run_preset(const ExportJob& job, const ExportPreset& preset, const ExportFormat& format,
                const ExportHooks& hooks, uint64_t& start, RenderDone& done) {
  Clock& clock = *hooks.clock;
  const PresetFiles files = preset_files(job.dest_dir, preset.name, format);

  std::optional<fs::path> burn;
  if (!job.cues.empty()) {
    auto written =
        write_file_atomic(files.burn, render::build_ass_subtitles(job.cues, preset.width, preset.height));
    if (written) {
      burn = files.burn;
    } else {
      warn(fill_in(export_msg::kBurnWriteWarning, preset.name, system_text(written.error())));
    }
  }

  start = clock.now();
  render::RenderConfig config;
  config.ffmpeg = resolve_ffmpeg(*job.app);
  config.slices = job.slices;
  config.burn_ass = burn;
  config.camera = job.camera;
  render::apply_look(config, job.look);
  config.canvas_w = preset.width;
  config.canvas_h = preset.height;
  config.total_frames = job.total_frames;
  config.progress = ProgressReporter{job.app, std::string(preset.name), job.format, &clock, start};
  config.cancel = job.cancel;
  config.fps = kFps;
  config.bitrate = render_bitrate(format.sized ? preset.target_bytes : std::nullopt, job.duration);
  if (format.sized) config.size_target = preset.target_bytes;
  config.with_audio = format.with_audio;
  config.gif_frames = format.gif;
  config.encoder = format.encoder();

  auto stats = hooks.render(job.source, timeline::take::events_path(job.source), files.render, config);
  if (burn) remove_quietly(*burn);
  std::optional<std::string> error;
  if (!stats) error = preset_error(stats.error());

  bool gif_written = false;
  if (format.gif) {
    if (stats) {
      send(*job.app, kRenderProgress, palette_progress_json(preset.name));
      auto gif = hooks.gif(resolve_ffmpeg(*job.app), files.render, files.output, preset.width, preset.height,
                           job.cancel);
      if (gif) {
        gif_written = true;
      } else {
        error = gif.error().message();
      }
    }
    remove_quietly(files.render);
    remove_quietly(files.palette);
  }

  if (cancelled(job.cancel)) {
    if (gif_written) remove_quietly(files.output);
    done.seconds = seconds_since(clock, start);
    done.error = std::string(export_msg::kCancelled);
    return true;
  }

  if (!error && format.sized && preset.target_bytes) {
    // Measured against what was rendered, not the estimate: a take's events may cover only part of it.
    auto fitted = fit_to_target(resolve_ffmpeg(*job.app), files.output, *preset.target_bytes,
                                std::fmax(stats->seconds, 1.0), format.encoder(), hooks.run_ffmpeg);
    if (!fitted) warn(fill_in(export_msg::kFitWarning, preset.name, fitted.error().message()));
  }

  done.seconds = seconds_since(clock, start);
  done.ok = !error;
  done.error = error;
  return false;
}

}  // namespace

const ExportPreset* find_preset(std::string_view name) {
  for (const auto& p : kPresets)
    if (p.name == name) return &p;
  return nullptr;
}

media::EncoderKind ExportFormat::encoder() const {
  return name == "prores" ? media::EncoderKind::ProResKs : media::default_h264_encoder();
}

std::optional<ExportFormat> find_format(std::string_view name) {
  for (const auto& f : kFormats)
    if (f.name == name) return f;
  return std::nullopt;
}

PresetFiles preset_files(const fs::path& dest_dir, std::string_view preset, const ExportFormat& format) {
  const std::string base = "export_" + std::string(preset);
  PresetFiles f;
  f.output = dest_dir / (base + "." + std::string(format.ext));
  f.render = format.gif ? dest_dir / (base + ".tmp.mp4") : f.output;
  f.burn = dest_dir / (base + ".burn.ass");
  f.palette = side_file(f.output, ".palette.png");
  f.fit = side_file(f.output, ".fit.mp4");
  return f;
}

fs::path export_dest_dir(const fs::path& source, const std::optional<std::string>& dest) {
  if (dest && !trim_unicode(*dest).empty()) return fs::path(*dest);
  // Only a root (or nothing) has no parent; a bare file name has the empty one.
  if (!source.has_relative_path()) return fs::path(".");
  return source.parent_path();
}

double source_estimate(const std::optional<timeline::EventsDoc>& doc) {
  if (!doc || doc->samples.empty()) return kUnknownSourceLength;
  return doc->samples.back().t;
}

double render_source_length(const std::optional<timeline::EventsDoc>& doc) {
  if (!doc || doc->samples.empty()) return std::numeric_limits<double>::infinity();
  return doc->samples.back().t + 0.5;
}

double output_estimate(std::span<const timeline::EditSlice> slices, double source_estimate) {
  if (slices.empty()) return source_estimate;
  double sum = 0.0;
  for (const auto& s : slices)
    sum += std::fmax(s.end - s.start, 0.0) / std::fmin(std::fmax(s.speed, 0.25), 4.0);
  return std::fmax(sum, 0.1);
}

uint64_t frames_for(double seconds) { return trunc_u64(std::ceil(60.0 * seconds)); }

uint32_t render_bitrate(std::optional<uint64_t> target_bytes, double seconds) {
  if (!target_bytes) return 16'000'000;
  const uint64_t raw = trunc_u64(static_cast<double>(*target_bytes) * 8.0 * 0.88 / std::fmax(seconds, 1.0));
  return static_cast<uint32_t>(clamp_rate(raw, 1'200'000, 16'000'000));
}

FitRate fit_rate(uint64_t size, uint64_t target, double seconds) {
  const uint64_t measured = trunc_u64(static_cast<double>(size) * 8.0 / std::fmax(seconds, 1.0));
  const double share = size == 0 ? 1.0 : static_cast<double>(target) / static_cast<double>(size);
  const uint64_t b = clamp_rate(trunc_u64(static_cast<double>(measured) * share * 0.92), 500'000, 16'000'000);
  return FitRate{b, trunc_u64(static_cast<double>(b) * 1.35), 2 * b};
}

std::vector<std::string> fit_argv(const fs::path& output, const fs::path& fit, const FitRate& rate,
                                  media::EncoderKind encoder) {
  std::vector<std::string> v = {"-y", "-v", "error", "-i", media::ffmpeg_path_arg(output)};
  if (encoder == media::EncoderKind::H264Nvenc) {
    v.insert(v.end(), {"-c:v", "h264_nvenc", "-preset", "p5"});
  } else {
    v.insert(v.end(), {"-c:v", "libx264", "-preset", "medium"});
  }
  v.insert(v.end(), {"-b:v", std::to_string(rate.bitrate), "-maxrate", std::to_string(rate.maxrate),
                     "-bufsize", std::to_string(rate.bufsize), "-c:a", "copy", "-movflags", "+faststart",
                     media::ffmpeg_path_arg(fit)});
  return v;
}

Result<int> fit_to_target(const fs::path& ffmpeg, const fs::path& output, uint64_t target, double seconds,
                          media::EncoderKind encoder, const FfmpegRun& run) {
  for (int made = 0;;) {
    media::PartialFile fit(side_file(output, ".fit.mp4"), output);
    std::error_code ec;
    const uint64_t size = fs::file_size(output, ec);
    if (ec) return fail(fill_in(export_msg::kReadSizeFailed, ec.message()));
    if (size <= target) return made;
    std::vector<std::string> argv = {ffmpeg.string()};
    for (auto& a : fit_argv(output, fit.path(), fit_rate(size, target, seconds), encoder))
      argv.push_back(std::move(a));
    auto r = run(argv);
    if (!r) return fail(fill_in(export_msg::kFitStartFailed, system_text(r.error())));
    if (!r->status.success()) return fail(fill_in(export_msg::kFitFailed, trim_unicode(r->err)));
    if (auto st = fit.commit(); !st) return fail(fill_in(export_msg::kReplaceFailed, st.error().message()));
    if (++made == 2) return made;
  }
}

std::string preset_error(const Error& e) {
  std::string text = e.message();
  if (text != media::encoder_msg::kWriteFailed) return text;
  for (const Error* c = e.cause(); c != nullptr; c = c->cause()) text += "：" + c->message();
  return text;
}

std::string render_progress_json(uint64_t done, uint64_t total, double elapsed, std::string_view format,
                                 std::string_view preset, std::optional<FirstReport> first) {
  const uint64_t t = std::max<uint64_t>(total, 1);
  const double f = std::fmin(static_cast<double>(done) / static_cast<double>(t), 1.0);
  json::JsonWriter w;
  w.begin_object();
  w.member("done", done);
  w.key("eta_secs");
  if (f > 0.02) {
    // (1 - f) × elapsed / f, in whole frames so that 30 of 600 after 4 s reads 76, not 75.99999999999999.
    const uint64_t left = done >= t ? 0 : t - done;
    if (first && done > first->done) {
      const double pace = std::fmax(elapsed - first->elapsed, 0.0) / static_cast<double>(done - first->done);
      w.value(pace * static_cast<double>(left));
    } else {
      w.value(std::fmax(elapsed, 0.0) * static_cast<double>(left) / static_cast<double>(done));
    }
  } else {
    w.null();
  }
  w.member("format", format);
  w.member("pct", std::round(1000.0 * f) / 10.0);
  w.member("preset", preset);
  w.member("total", t);
  w.end_object();
  return w.take();
}

std::string palette_progress_json(std::string_view preset) {
  json::JsonWriter w;
  w.begin_object();
  w.member("done", uint64_t{0});
  w.member("eta_secs", 0.0);
  w.member("format", std::string_view("gif"));
  w.member("pct", 100.0);
  w.member("preset", preset);
  w.member("stage", std::string_view("palette"));
  w.member("total", uint64_t{0});
  w.end_object();
  return w.take();
}

std::string render_done_json(const RenderDone& d) {
  json::JsonWriter w;
  w.begin_object();
  w.member("ok", d.ok);
  w.member("path", d.path);
  w.member("preset", d.preset);
  w.member("format", d.format);
  w.member("seconds", d.seconds);
  w.member("error", d.error);
  w.end_object();
  return w.take();
}

void emit_render_done(App& app, const RenderDone& done) { send(app, kRenderDone, render_done_json(done)); }

void emit_render_progress(const ProgressReporter& r, uint64_t done, uint64_t total) {
  const double elapsed = seconds_since(*r.clock, r.start_ns);
  std::optional<FirstReport> first;
  if (r.first) {
    if (!*r.first) *r.first = FirstReport{done, elapsed};
    first = **r.first;
  }
  send(*r.app, kRenderProgress, render_progress_json(done, total, elapsed, r.format, r.preset, first));
}

void ProgressReporter::operator()(uint64_t done, uint64_t total) const {
  emit_render_progress(*this, done, total);
}

ExportHooks default_export_hooks() {
  ExportHooks h;
  h.render = render::render_export;
  h.gif = render::encode_gif;
  h.run_ffmpeg = [](const std::vector<std::string>& argv) {
    return process::run({.argv = argv, .out = process::Stdio::Null, .err = process::Stdio::Pipe});
  };
  h.clock = &RealClock::instance();
  h.spawn = start_job_thread;
  return h;
}

void run_export_job(ExportJob job, const ExportHooks& hooks) {
  try {
    const std::optional<ExportFormat> format = find_format(job.format);
    for (const std::string& name : job.presets) {
      const ExportPreset* preset = find_preset(name);
      if (preset == nullptr) continue;
      RenderDone done;
      done.preset = name;
      done.format = job.format;
      uint64_t start = hooks.clock->now();
      bool stop = false;
      try {
        if (!format) {
          done.error = fill_in(export_msg::kUnknownFormat, job.format);
        } else {
          done.path = utf8_lossy(preset_files(job.dest_dir, name, *format).output.native());
          stop = run_preset(job, *preset, *format, hooks, start, done);
        }
      } catch (...) {
        done.ok = false;
        done.seconds = seconds_since(*hooks.clock, start);
        stop = cancelled(job.cancel);
        done.error = stop ? std::string(export_msg::kCancelled) : exception_text(std::current_exception());
      }
      emit_render_done(*job.app, done);
      if (stop) break;
    }
  } catch (...) {
    warn("[export] " + exception_text(std::current_exception()));
  }
  empty_slot_if_own(job.app->state(), job.cancel);
}

void export_thread(ExportJob job, const ExportHooks& hooks) { run_export_job(std::move(job), hooks); }

Status start_export(const AppHandle& app, const std::string& source_text,
                    const std::optional<std::string>& dest, std::vector<std::string> presets,
                    const std::optional<std::string>& format_text,
                    std::optional<std::vector<timeline::EditSlice>> slices_sent, std::optional<bool> burn,
                    const std::optional<std::string>& camera_layout, const ExportHooks& hooks,
                    const std::optional<timeline::Look>& look) {
  MORVIX_TRY(check_take_path(source_text));
  const fs::path source(source_text);
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return fail(kSourceMissing);
  const std::string format = format_text.value_or("mp4");
  if (!find_format(format)) return fail(fill_in(export_msg::kUnknownFormat, format));
  if (presets.empty()) presets = {"portal"};

  if (dest && !trim_unicode(*dest).empty()) MORVIX_TRY(check_dest_dir(*dest));
  const fs::path dest_dir = export_dest_dir(source, dest);
  if (!dest_dir.empty()) {
    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    if (ec) return fail(fill_in(export_msg::kMakeDestFailed, ec.message()));
  }

  const std::optional<timeline::EventsDoc> doc = load_events(source);
  std::vector<timeline::EditSlice> slices =
      slices_sent ? std::move(*slices_sent) : std::vector<timeline::EditSlice>{};
  const double duration = output_estimate(slices, source_estimate(doc));

  // One export at a time: two at once would write the same files of a folder and preset.
  Flag cancel = make_flag();
  const bool stored = app->state().export_cancel.with([&](Flag& f) {
    if (f) return false;
    f = cancel;
    return true;
  });
  if (!stored) return fail(std::string(export_msg::kBusy));

  ExportJob job;
  job.app = app;
  job.presets = std::move(presets);
  job.dest_dir = dest_dir;
  job.source = source;
  job.format = format;
  job.cancel = cancel;
  job.duration = duration;
  job.total_frames = frames_for(duration);
  job.look = look.value_or(timeline::Look{});
  try {
    if (burn.value_or(false)) {
      auto cues = timeline::read_srt(timeline::take::srt_path(source));
      // Mapped over the length the renderer plays, so no cue ends before its picture does.
      if (cues && !cues->empty())
        job.cues = timeline::map_cues_to_output(*cues, slices, render_source_length(doc));
    }
    job.camera = load_camera(source, camera_layout);
    job.slices = std::move(slices);

    auto shared = std::make_shared<ExportJob>(std::move(job));
    auto spawned = hooks.spawn(app, [shared, hooks] { export_thread(std::move(*shared), hooks); });
    if (!spawned) {
      empty_slot_if_own(app->state(), cancel);
      return fail(fill_in(export_msg::kThreadFailed, spawned.error().message()));
    }
  } catch (...) {
    empty_slot_if_own(app->state(), cancel);
    throw;
  }
  return {};
}

Status cancel_export(AppState& state) {
  const bool found = state.export_cancel.with([](Flag& f) {
    if (!f) return false;
    f->store(true, std::memory_order_release);
    return true;
  });
  if (!found) return fail(std::string(export_msg::kNoExport));
  return {};
}

bool stop_export(AppState& state, std::chrono::milliseconds timeout) {
  (void)cancel_export(state);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The job empties the slot as its last step; it sees the flag within a frame.
  for (;;) {
    const bool running = state.export_cancel.with([](Flag& f) { return f != nullptr; });
    if (!running) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void register_export_commands(Dispatcher& d, ExportHooks hooks) {
  d.add_sync(
      "export",
      [hooks](Context& ctx, std::string source, std::optional<std::string> dest,
              std::vector<std::string> presets, std::optional<std::string> format,
              std::optional<std::vector<timeline::EditSlice>> slices, std::optional<bool> burn,
              std::optional<std::string> layout, std::optional<timeline::Look> look) {
        return start_export(ctx.app, source, dest, std::move(presets), format, std::move(slices), burn,
                            layout, hooks, look);
      },
      arg<std::string>("source"), arg<std::optional<std::string>>("destDir"),
      arg<std::vector<std::string>>("presets"), arg<std::optional<std::string>>("format"),
      arg<std::optional<std::vector<timeline::EditSlice>>>("slices"), arg<std::optional<bool>>("burn"),
      arg<std::optional<std::string>>("cameraLayout"), arg<std::optional<timeline::Look>>("look"));
  d.add_sync("cancel_export", [](Context& ctx) { return cancel_export(ctx.state()); });
}

void register_export_commands(Dispatcher& d) { register_export_commands(d, default_export_hooks()); }

}  // namespace morvix::commands
