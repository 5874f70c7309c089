/*
 * Exports a recorded take as one video or GIF per requested preset, on a background thread.
 * `start_export` checks the request, puts a cancel flag into the app state's single export slot
 * and spawns the thread, so its answer says only whether the job started. `run_export_job` then
 * goes through the presets in turn: it claims free file names, lets `run_preset` render, convert
 * and shrink the output, and sends a done event for each known preset. The flag in the slot is
 * shared by both sides: `cancel_export` raises it, the job looks at it, and the slot is emptied as
 * the job's last step, which is what `stop_export` waits for.
 */
#include "commands/export_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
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

// Name, width, height and size target in bytes; a preset without a target is never re-encoded to
// fit.
constexpr std::array<ExportPreset, 4> kPresets = {{
    {"slack", 1280, 720, 9'500'000},
    {"email", 1920, 1080, 24'000'000},
    {"portal", 2560, 1440, std::nullopt},
    {"vertical", 1080, 1920, 18'000'000},
}};

// A format's `sized` flag decides whether a preset's byte target counts at all: without it the
// render gets the fixed default bitrate and the fitting step is skipped.
constexpr std::array<ExportFormat, 3> kFormats = {{
    {"mp4", "mp4", false, true, true},
    {"gif", "gif", true, false, false},
    {"prores", "mov", false, true, false},
}};

// Seconds assumed when a take has no event samples. It feeds the bitrate and the frame count,
// while cue mapping uses infinity instead (see `render_source_length`).
constexpr double kUnknownSourceLength = 10.0;
// `frames_for` multiplies by its own 60.0, so the two have to change together or the progress
// total no longer matches the frames rendered.
constexpr uint32_t kFps = 60;
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// A double as an unsigned count, cut toward zero: NaN and negatives give 0, values past the range
// its largest value (a bare cast would be undefined there).
uint64_t trunc_u64(double v) {
  // Written as a negated test because every comparison with NaN is false, so NaN lands here too.
  if (!(v > 0)) return 0;
  // This is 2^64, which a double holds exactly; the largest uint64_t is not representable and
  // would round up to it.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// `lo` must not exceed `hi`, as std::clamp requires. Both callers pass an upper bound of
// 16,000,000, so the result fits the 32-bit bitrate.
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
  // A clock reading at or before the start gives 0; the unsigned subtraction would otherwise wrap
  // to a huge time.
  return now > start_ns ? static_cast<double>(now - start_ns) / 1e9 : 0.0;
}

// A null flag counts as not cancelled. The acquire load pairs with the release store in
// `cancel_export`.
bool cancelled(const Flag& f) { return f && f->load(std::memory_order_acquire); }

// An unreadable or malformed events file is not an error here: the callers get nullopt and fall
// back on their own defaults for the length.
std::optional<timeline::EventsDoc> load_events(const fs::path& source) {
  auto bytes = read_file(timeline::take::events_path(source));
  if (!bytes) return std::nullopt;
  auto doc = timeline::read_events_doc(*bytes);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The camera is an extra. No layout, an unknown layout name, unreadable metadata or a missing
// video file all give nullopt, and the export goes on without a camera picture.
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

// Empties the slot only while it still holds this job's own flag, compared by identity, so a late
// or repeated call cannot release a slot that a newer export has taken.
void empty_slot_if_own(AppState& state, const Flag& own) {
  state.export_cancel.with([&](Flag& f) {
    if (f == own) f.reset();
  });
}

// Swallows whatever the event call throws: a page that cannot be told about progress must not
// abort a render or skip the job's cleanup.
void send(App& app, std::string_view name, const std::string& payload) {
  try {
    app.emit_event(name, payload);
  } catch (...) {
  }
}

// One preset from its burn-in file to its size fitting; fills `done`, sets `kept` when the output
// is whole (over its target included), and says whether the job stops.
bool run_preset(const ExportJob& job, const ExportPreset& preset, const ExportFormat& format,
                const PresetFiles& files, const ExportHooks& hooks, uint64_t& start, RenderDone& done,
                bool& kept) {
  Clock& clock = *hooks.clock;

  std::optional<fs::path> burn;
  if (!job.cues.empty()) {
    // The subtitles are built for this preset's frame size, so each preset writes its own file.
    // When the write fails, `burn` stays empty and the render goes on without burned-in text, with
    // a warning.
    auto written =
        write_file_atomic(files.burn, render::build_ass_subtitles(job.cues, preset.width, preset.height));
    if (written) {
      burn = files.burn;
    } else {
      warn(fill_in(export_msg::kBurnWriteWarning, preset.name, system_text(written.error())));
    }
  }

  // The clock restarts here, so times and estimates leave out the subtitle file. `start` belongs
  // to the caller, whose exception handler measures from the same moment.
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
  // The duration is an estimate made before rendering, so this rate is only a first attempt at the
  // target; `fit_to_target` later works from the real file.
  config.bitrate = render_bitrate(format.sized ? preset.target_bytes : std::nullopt, job.duration);
  if (format.sized) config.size_target = preset.target_bytes;
  config.with_audio = format.with_audio;
  config.gif_frames = format.gif;
  config.encoder = format.encoder();

  // For GIF, `files.render` is a temporary mp4 that the next step converts; for the other formats
  // it is the output itself.
  auto stats = hooks.render(job.source, timeline::take::events_path(job.source), files.render, config);
  if (burn) remove_quietly(*burn);
  std::optional<std::string> error;
  if (!stats) error = preset_error(stats.error());

  // The temporary video and the palette are removed even when the render or the conversion failed.
  if (format.gif) {
    if (stats) {
      send(*job.app, kRenderProgress, palette_progress_json(preset.name));
      auto gif = hooks.gif(resolve_ffmpeg(*job.app), files.render, files.output, preset.width, preset.height,
                           job.cancel);
      if (!gif) error = gif.error().message();
    }
    remove_quietly(files.render);
    remove_quietly(files.palette);
  }

  // Looked at after the temporary files are gone and before success is recorded. `kept` stays
  // false, so the caller deletes the files claimed for this preset even if the render had just
  // finished.
  if (cancelled(job.cancel)) {
    done.seconds = seconds_since(clock, start);
    done.error = std::string(export_msg::kCancelled);
    return true;
  }

  // Taken before the size check, because a file over its target gets an error text below and must
  // still be kept.
  const bool whole = !error;
  if (!error && format.sized && preset.target_bytes) {
    // Measured against what was rendered, not the estimate: a take's events may cover only part of it.
    auto fitted =
        fit_to_target(resolve_ffmpeg(*job.app), files.output, *preset.target_bytes,
                      std::fmax(stats->seconds, 1.0), format.encoder(), hooks.run_ffmpeg, stats->sound_bytes);
    if (!fitted) warn(fill_in(export_msg::kFitWarning, preset.name, fitted.error().message()));
    // The file is what counts: one over the target is kept, and said to be over it.
    std::error_code ec;
    // Measured again whatever the fitting step returned: it may have failed, or used up its rounds
    // with the file still too large.
    const uint64_t size = fs::file_size(files.output, ec);
    if (!ec && size > *preset.target_bytes) error = over_target_message(size, *preset.target_bytes);
  }

  if (stats && !job.srt_cues.empty()) {
    // This fills the empty .srt made when the name was claimed; on failure that placeholder is
    // removed, so no empty subtitle file stays beside a good video.
    if (auto written = write_file_atomic(files.srt, timeline::format_srt(job.srt_cues)); !written) {
      warn(fill_in(export_msg::kSrtWriteWarning, preset.name, system_text(written.error())));
      remove_quietly(files.srt);
    }
  }

  kept = whole;
  done.seconds = seconds_since(clock, start);
  // `ok` and `kept` can differ: an output of 10 MB against a 9.5 MB target is reported as failed,
  // yet stays on disk.
  done.ok = !error;
  done.error = error;
  // An ordinary failure ends only this preset; cancellation is what stops the whole job.
  return false;
}

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run; an unknown name
// gives nullptr.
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

// Only builds paths and touches no file. Preset "portal" as mp4 with number 2 gives "export_portal
// (2).mp4" and "export_portal (2).srt"; number 1 gets no suffix. The side files derive from the
// same base, so two numbers never share one.
PresetFiles preset_files(const fs::path& dest_dir, std::string_view preset, const ExportFormat& format,
                         uint32_t number) {
  std::string base = "export_" + std::string(preset);
  if (number > 1) base += " (" + std::to_string(number) + ")";
  PresetFiles f;
  f.output = dest_dir / (base + "." + std::string(format.ext));
  f.render = format.gif ? dest_dir / (base + ".tmp.mp4") : f.output;
  f.burn = dest_dir / (base + ".burn.ass");
  f.palette = side_file(f.output, ".palette.png");
  f.fit = side_file(f.output, ".fit.mp4");
  f.srt = dest_dir / (base + ".srt");
  return f;
}

namespace {

// Creates `path` where nothing is (not even a dangling link); false where something is.
Result<bool> create_new(const fs::path& path) {
  // O_EXCL makes the test and the creation one step, so two processes cannot both claim a name.
  // O_CLOEXEC keeps the descriptor from leaking into an ffmpeg started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail(fill_in(export_msg::kClaimFailed, utf8_lossy(path.native())), Error::from_errno(errno));
  }
  ::close(fd);
  return true;
}

}  // namespace

// Reserves names by creating empty files, which the caller must fill or delete. If
// export_slack.mp4 already exists, the next try is "export_slack (2).mp4", so an earlier export is
// not overwritten.
Result<PresetFiles> claim_preset_files(const fs::path& dest_dir, std::string_view preset,
                                       const ExportFormat& format, bool with_srt) {
  for (uint32_t n = 1; n <= kMaxExportNumber; ++n) {
    PresetFiles f = preset_files(dest_dir, preset, format, n);
    // A taken name moves on to the next number; any other failure, such as a folder without write
    // permission, ends the search at once.
    if (!MORVIX_TRY(create_new(f.output))) continue;
    if (with_srt) {
      auto srt = create_new(f.srt);
      // Video and subtitles must carry the same number. If the .srt name is taken or cannot be
      // created, the output just claimed is given back before the next number is tried or the
      // error returned.
      if (!srt || !*srt) remove_quietly(f.output);
      if (!srt) return fail(std::move(srt.error()));
      if (!*srt) continue;
    }
    return f;
  }
  return fail(
      fill_in(export_msg::kNoFreeName, utf8_lossy(preset_files(dest_dir, preset, format).output.native())));
}

// A destination that is absent or only whitespace means the folder of the source. The result can
// be an empty path, for a bare file name, which `start_export` takes as needing no folder made.
fs::path export_dest_dir(const fs::path& source, const std::optional<std::string>& dest) {
  if (dest && !trim_unicode(*dest).empty()) return fs::path(*dest);
  // Only a root (or nothing) has no parent; a bare file name has the empty one.
  if (!source.has_relative_path()) return fs::path(".");
  return source.parent_path();
}

// The time of the last event sample stands for the take's length, so the samples are expected in
// time order.
double source_estimate(const std::optional<timeline::EventsDoc>& doc) {
  if (!doc || doc->samples.empty()) return kUnknownSourceLength;
  return doc->samples.back().t;
}

// Adds half a second beyond the last sample. With no samples the length is infinite rather than
// the 10 second guess, so that the guess does not cut off cues.
double render_source_length(const std::optional<timeline::EventsDoc>& doc) {
  if (!doc || doc->samples.empty()) return std::numeric_limits<double>::infinity();
  return doc->samples.back().t + 0.5;
}

// Without slices the whole source plays. Otherwise each slice's length is divided by its speed,
// held between 0.25 and 4: 0 to 10 s at speed 2 plus 10 to 12 s at speed 0.1 gives 10/2 + 2/0.25 =
// 13 s. A reversed slice counts as 0, and the sum is at least 0.1.
double output_estimate(std::span<const timeline::EditSlice> slices, double source_estimate) {
  if (slices.empty()) return source_estimate;
  double sum = 0.0;
  for (const auto& s : slices)
    sum += std::fmax(s.end - s.start, 0.0) / std::fmin(std::fmax(s.speed, 0.25), 4.0);
  return std::fmax(sum, 0.1);
}

// Rounds up, so a partly filled last frame counts: 10.01 s is 600.6 frames and gives 601.
uint64_t frames_for(double seconds) { return trunc_u64(std::ceil(60.0 * seconds)); }

uint32_t render_bitrate(std::optional<uint64_t> target_bytes, double seconds) {
  if (!target_bytes) return 16'000'000;
  // Spends 88% of the target's bits on the picture. For 24,000,000 bytes and 60 s that is
  // 168,960,000 / 60 = 2,816,000 bits per second. Lengths under a second count as one second.
  const uint64_t raw = trunc_u64(static_cast<double>(*target_bytes) * 8.0 * 0.88 / std::fmax(seconds, 1.0));
  // The floor can push a long render over its target; 9,500,000 bytes over 60 s would need about
  // 1,114,666 and gets 1,200,000. The fitting step may go lower.
  return static_cast<uint32_t>(clamp_rate(raw, 1'200'000, 16'000'000));
}

// Scales the measured picture rate by the room left for it, less 8%. With 13,000,000 bytes, a
// target of 10,000,000, sound of 1,000,000 and 60 s, the picture has 12,000,000 bytes, or
// 1,600,000 bits per second, and room for 9,000,000. That gives 1,600,000 × 0.75 × 0.92 =
// 1,104,000, with a peak of 1,490,400 and a buffer of 2,208,000.
FitRate fit_rate(uint64_t size, uint64_t target, double seconds, uint64_t sound) {
  // The copied sound stays as it is: only the picture's share of the file and of the target count.
  const uint64_t picture = size > sound ? size - sound : 0;
  const uint64_t room = target > sound ? target - sound : 0;
  const uint64_t measured = trunc_u64(static_cast<double>(picture) * 8.0 / std::fmax(seconds, 1.0));
  // With no picture bytes the share is set to 1 to avoid dividing by zero; the measured rate is
  // then 0 and the floor of 100,000 applies.
  const double share = picture == 0 ? 1.0 : static_cast<double>(room) / static_cast<double>(picture);
  // The floor is the render's own (a lower rate than it had is what the re-encode is for).
  const uint64_t b = clamp_rate(trunc_u64(static_cast<double>(measured) * share * 0.92), 100'000, 16'000'000);
  return FitRate{b, trunc_u64(static_cast<double>(b) * 1.35), 2 * b};
}

// Re-encodes the picture alone and copies the sound, which is why `fit_rate` leaves the sound
// bytes out of its sums. The question mark in the audio map lets a file without sound pass.
std::vector<std::string> fit_argv(const fs::path& output, const fs::path& fit, const FitRate& rate,
                                  media::EncoderKind encoder) {
  std::vector<std::string> v = {"-y", "-v", "error", "-i", media::ffmpeg_path_arg(output)};
  if (encoder == media::EncoderKind::H264Nvenc) {
    v.insert(v.end(), {"-c:v", "h264_nvenc", "-preset", "p5"});
  } else {
    v.insert(v.end(), {"-c:v", "libx264", "-preset", "medium"});
  }
  // Every sound track, as the sound pass made and marked it.
  v.insert(v.end(), {"-b:v", std::to_string(rate.bitrate), "-maxrate", std::to_string(rate.maxrate),
                     "-bufsize", std::to_string(rate.bufsize), "-map", "0:v:0", "-map", "0:a?", "-c:a",
                     "copy", "-movflags", "+faststart", media::ffmpeg_path_arg(fit)});
  return v;
}

std::string over_target_message(uint64_t size, uint64_t target) {
  // Decimal megabytes, as the targets are set.
  auto mb = [](uint64_t bytes) { return fixed_decimals(static_cast<double>(bytes) / 1e6, 2); };
  return fill_in(export_msg::kOverTarget, mb(size), mb(target));
}

// Returns how many re-encodes were made, from 0 to 2, not whether the target was met; the caller
// has to measure the file itself.
Result<int> fit_to_target(const fs::path& ffmpeg, const fs::path& output, uint64_t target, double seconds,
                          media::EncoderKind encoder, const FfmpegRun& run, uint64_t sound) {
  for (int made = 0;;) {
    // ffmpeg writes to a side file, and the output is replaced only by the commit below, so a
    // failed run leaves the earlier complete file in place.
    media::PartialFile fit(side_file(output, ".fit.mp4"), output);
    std::error_code ec;
    const uint64_t size = fs::file_size(output, ec);
    if (ec) return fail(fill_in(export_msg::kReadSizeFailed, ec.message()));
    if (size <= target) return made;
    std::vector<std::string> argv = {ffmpeg.string()};
    for (auto& a : fit_argv(output, fit.path(), fit_rate(size, target, seconds, sound), encoder))
      argv.push_back(std::move(a));
    auto r = run(argv);
    if (!r) return fail(fill_in(export_msg::kFitStartFailed, system_text(r.error())));
    if (!r->status.success()) return fail(fill_in(export_msg::kFitFailed, trim_unicode(r->err)));
    if (auto st = fit.commit(); !st) return fail(fill_in(export_msg::kReplaceFailed, st.error().message()));
    // Stops after two rounds even if the file is still too large, since each round encodes an
    // already compressed picture again.
    if (++made == 2) return made;
  }
}

// Only the encoder's general write failure gets its causes appended, innermost last; any other
// message is passed on alone.
std::string preset_error(const Error& e) {
  std::string text = e.message();
  if (text != media::encoder_msg::kWriteFailed) return text;
  for (const Error* c = e.cause(); c != nullptr; c = c->cause()) text += "：" + c->message();
  return text;
}

std::string render_progress_json(uint64_t done, uint64_t total, double elapsed, std::string_view format,
                                 std::string_view preset, std::optional<FirstReport> first) {
  // A total of 0 counts as 1, which avoids a division by zero; the page is sent that 1 as well.
  const uint64_t t = std::max<uint64_t>(total, 1);
  const double f = std::fmin(static_cast<double>(done) / static_cast<double>(t), 1.0);
  json::JsonWriter w;
  w.begin_object();
  w.member("done", done);
  w.key("eta_secs");
  // No estimate in the first 2%. The test also guarantees that `done` is above 0 for the division
  // below.
  if (f > 0.02) {
    // (1 - f) × elapsed / f, in whole frames so that 30 of 600 after 4 s reads 76, not 75.99999999999999.
    const uint64_t left = done >= t ? 0 : t - done;
    // Pace is measured from the first report, which leaves out the start-up time before it. With a
    // first report of 60 frames at 3 s and now 180 of 600 at 5 s, the pace is 2 s per 120 frames
    // and 420 frames are left: 7 s. Dividing the full 5 s by 180 frames would say about 11.7 s.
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
  // One decimal place: 1 of 3 frames is 333 after rounding, sent as 33.3.
  w.member("pct", std::round(1000.0 * f) / 10.0);
  w.member("preset", preset);
  w.member("total", t);
  w.end_object();
  return w.take();
}

// The palette step has no frame count, so the counts are 0 and the percentage stays at 100; the
// extra `stage` member tells this event from ordinary progress.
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
    // The first call stores its own numbers and later calls read them back. On that first call
    // `done` equals the stored count, so the estimate falls back to total elapsed time.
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
  // Error output is piped because `fit_to_target` puts it into its failure message.
  h.run_ffmpeg = [](const std::vector<std::string>& argv) {
    return process::run({.argv = argv, .out = process::Stdio::Null, .err = process::Stdio::Pipe});
  };
  h.clock = &RealClock::instance();
  h.spawn = start_job_thread;
  return h;
}

// Failures are contained per preset: each one ends in a done event and the loop continues, unless
// the job was cancelled. The outer handler covers what is thrown outside a preset, so the slot is
// still emptied afterwards.
void run_export_job(ExportJob job, const ExportHooks& hooks) {
  try {
    const std::optional<ExportFormat> format = find_format(job.format);
    // The files this job made whole, by preset: a preset asked for twice is rendered again into
    // its own file, never into another one.
    std::map<std::string, PresetFiles> written;
    for (const std::string& name : job.presets) {
      const ExportPreset* preset = find_preset(name);
      // An unknown preset name is skipped without a done event.
      if (preset == nullptr) continue;
      RenderDone done;
      done.preset = name;
      done.format = job.format;
      uint64_t start = hooks.clock->now();
      bool stop = false;
      std::optional<PresetFiles> claimed;  // made empty for this preset: gone again unless it succeeds
      try {
        if (!format) {
          done.error = fill_in(export_msg::kUnknownFormat, job.format);
        } else {
          std::optional<PresetFiles> files;
          // A repeated preset goes back to the file this job already finished. `claimed` stays
          // empty then, so the cleanup below does not delete that file.
          if (auto it = written.find(name); it != written.end()) {
            files = it->second;
          } else if (auto got = claim_preset_files(job.dest_dir, name, *format, !job.srt_cues.empty()); got) {
            files = *got;
            claimed = *got;
          } else {
            done.error = got.error().message();
          }
          if (files) {
            done.path = utf8_lossy(files->output.native());
            bool kept = false;
            stop = run_preset(job, *preset, *format, *files, hooks, start, done, kept);
            if (kept) {
              written.emplace(name, *files);
              // From here on the files belong to the user; clearing `claimed` is what saves them
              // from the removal below.
              claimed.reset();
            }
          }
        }
      } catch (...) {
        done.ok = false;
        done.seconds = seconds_since(*hooks.clock, start);
        stop = cancelled(job.cancel);
        done.error = stop ? std::string(export_msg::kCancelled) : exception_text(std::current_exception());
      }
      // Runs before the done event, so a page that reacts to a failure no longer finds the
      // placeholder files.
      if (claimed) {
        remove_quietly(claimed->output);
        if (!job.srt_cues.empty()) remove_quietly(claimed->srt);
      }
      emit_render_done(*job.app, done);
      if (stop) break;
    }
  } catch (...) {
    warn("[export] " + exception_text(std::current_exception()));
  }
  // Must stay the last step: once the slot is empty, a new export may start and `stop_export`
  // reports that the job is over.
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
  // Checked before any folder is created, so a request with a bad format leaves nothing on disk.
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
  // Test and store happen inside one `with` call, so two requests arriving together cannot both
  // find the slot empty.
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
  // The slot is held from here on. Whatever fails before the thread runs has to empty it again, or
  // every later export would be refused as busy.
  try {
    // Burned in, or without burn-in written beside each output as its own .srt.
    if (auto cues = timeline::read_srt(timeline::take::srt_path(source)); cues && !cues->empty()) {
      // Mapped over the length the renderer plays, so no cue ends before its picture does.
      auto mapped = timeline::map_cues_to_output(*cues, slices, render_source_length(doc));
      (burn.value_or(false) ? job.cues : job.srt_cues) = std::move(mapped);
    }
    job.camera = load_camera(source, camera_layout);
    job.slices = std::move(slices);

    auto shared = std::make_shared<ExportJob>(std::move(job));
    // The task moves the job out of the shared pointer, so it may run only once. It keeps its own
    // copy of the hooks, because the caller's reference may be gone by the time the thread uses
    // it.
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

// Only raises the flag and does not wait. The slot stays taken until the job has cleaned up, so a
// new export right after this can still be refused as busy.
Status cancel_export(AppState& state) {
  const bool found = state.export_cancel.with([](Flag& f) {
    if (!f) return false;
    f->store(true, std::memory_order_release);
    return true;
  });
  if (!found) return fail(std::string(export_msg::kNoExport));
  return {};
}

// Cancels and then polls every 10 ms until the slot is empty. True means no export is running,
// also when there was none to begin with; false means the time ran out first.
bool stop_export(AppState& state, std::chrono::milliseconds timeout) {
  (void)cancel_export(state);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The job empties the slot as its last step; it sees the flag within a frame.
  for (;;) {
    const bool running = state.export_cancel.with([](Flag& f) { return f != nullptr; });
    if (!running) return true;
    // Tested after the slot, so even a timeout of zero looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void register_export_commands(Dispatcher& d, ExportHooks hooks) {
  // Sync is enough because the body returns once the thread is spawned. The argument list must
  // keep the order of the body's parameters, since values are passed by position.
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
