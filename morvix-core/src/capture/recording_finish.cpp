// Finishing a take, in its fixed order: capture, camera, active time, sampler, encoder, sound,
// placement and mix (from the fragmented file), events document, and capture.mp4 put in place (the
// remuxed picture when there is no sound to mix).
#include <charconv>
#include <system_error>

#include "capture/recording_session.h"
#include "morvix/audio.h"
#include "morvix/capture/audio_placement.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/common/warn.h"
#include "morvix/media/partial_file.h"
#include "morvix/media/remux.h"
#include "morvix/timeline/camera_meta.h"
#include "morvix/timeline/take_folder.h"

namespace morvix::capture {

namespace {

void rename_quietly(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
}

void remove_tracks(const std::vector<audio::AudioTrack>& sys, const std::vector<audio::AudioTrack>& mic) {
  for (const auto* list : {&sys, &mic}) {
    for (const auto& t : *list) {
      remove_quietly(t.path);
      remove_quietly(timeline::take::segment_start_path(t.path));
    }
  }
}

}  // namespace

// The pauses as the camera metadata stores them: the active time at which each happened and its
// length, in seconds.
std::vector<std::pair<double, double>> camera_pauses(const PauseList& pauses, int64_t first_qpc,
                                                     double freq) {
  std::vector<std::pair<double, double>> out;
  auto ticks = [](int64_t a, int64_t b) { return a > b ? static_cast<double>(a - b) : 0.0; };
  for (const auto& [start_i, end_i] : pauses) {
    double before = 0;
    for (const auto& [start_j, end_j] : pauses) before += ticks(std::min(end_i, end_j), start_j) / freq;
    const double at =
        std::max((static_cast<double>(end_i) - static_cast<double>(first_qpc)) / freq - before, 0.0);
    out.emplace_back(at, ticks(end_i, start_i) / freq);
  }
  return out;
}

void Session::at_step(std::string_view step) {
  if (deps.at_finish_step) deps.at_finish_step(step);
}

void Session::stop_picture_workers() {
  // No frame handler runs after this.
  if (capture) {
    if (auto st = capture->stop(); !st)
      warn(fill_placeholders(recording_msg::kCaptureStopWarning, {st.error().message()}));
    capture.reset();
  }
  if (camera) finish_camera();
}

void Session::finish_camera() {
  // The camera ran on the wall clock through every pause: anchor it on the screen clock.
  const double freq = static_cast<double>(kFreq);
  auto [segment, stop_qpc] = camera::stop_child_gracefully(*camera, clock);
  auto spec = camera::finish_recording(options.ffmpeg, segment, timeline::take::camera_video_path(output));
  if (!spec) {
    warn(fill_placeholders(recording_msg::kCameraFinishWarning, {spec.error().message()}));
  } else {
    const double first = static_cast<double>(zero_qpc);
    double offset = (static_cast<double>(stop_qpc) - first) / freq - spec->duration;
    const double now_s = (static_cast<double>(now()) - first) / freq;
    if (!(offset >= -5.0 && offset <= now_s + 2.0)) {
      warn(fill_placeholders(recording_msg::kCameraOffsetWarning, {fixed_decimals(offset, 2)}));
      offset = (static_cast<double>(camera->spawn_time()) - first) / freq;
    }
    timeline::CameraMeta meta;
    meta.width = spec->width;
    meta.height = spec->height;
    meta.fps = spec->fps;
    meta.offset = offset;
    meta.pauses = camera_pauses(pauses, zero_qpc, freq);
    if (auto st = meta.save(timeline::take::camera_meta_path(output)); !st) {
      warn(fill_placeholders(recording_msg::kCameraMetaWarning, {st.error().message()}));
    }
  }
  camera.reset();
}

Result<uint64_t> Session::finish_video() {
  if (!encoder) {
    stop_audio(false);
    return fail(std::string(recording_msg::kNoFrame));
  }
  auto sink = std::move(encoder);
  auto frames = sink->finish();
  sink.reset();
  if (!frames) stop_audio(false);
  return frames;
}

Result<std::filesystem::path> Session::copy_video() {
  const std::filesystem::path rec = timeline::take::rec_path(output);
  const std::filesystem::path video = timeline::take::video_path(output);
  // The fragmented file stays until capture.mp4 is in place: it is what the recovery rebuilds from.
  // In this process: an ffmpeg child would be the take's largest process while it runs.
  const auto remuxed = media::remux_copy_in_process(rec, video);
  if (remuxed) return video;
  std::error_code gone;
  if (!std::filesystem::exists(std::filesystem::symlink_status(rec, gone))) {
    // Removed under us: reporting the take as good would hand the page a file that is not there.
    stop_audio(true);
    return fail(fill_placeholders(recording_msg::kRecordingVanished, {rec.string()}));
  }
  warn(fill_placeholders(recording_msg::kRemuxWarning, {remuxed.error().message(), rec.string()}));
  return rec;
}

std::vector<PauseTicks> Session::pause_ticks() const {
  std::vector<PauseTicks> ticks;
  for (const auto& [p, r] : pauses) ticks.emplace_back(static_cast<uint64_t>(p), static_cast<uint64_t>(r));
  return ticks;
}

uint64_t Session::mix_sound(const std::filesystem::path& picture, const std::filesystem::path& mixed) {
  const double freq = static_cast<double>(kFreq);
  const double total = static_cast<double>(video_ns()) / freq;
  const auto ticks = pause_ticks();
  const auto first = static_cast<uint64_t>(zero_qpc);
  const auto sys_segments = place_audio_segments(sys_tracks, first, freq, ticks, total);
  const auto mic_segments = place_audio_segments(mic_tracks, first, freq, ticks, total);
  if (sys_segments.empty() && mic_segments.empty()) return 0;
  const uint64_t streams = mic_segments.empty() ? 1 : 2;
  adopt_live_mix(true);
  if (live) {
    // The mix during the take needs only its rest and the mux; anything amiss in it leaves the
    // WAVs to the mix below.
    auto done = live->finish(sys_segments, mic_segments, picture, mixed,
                             [this](std::string_view step) { at_step(step); });
    live.reset();
    if (done) return streams;
    warn(fill_placeholders(recording_msg::kLiveMixWarning, {done.error().message()}));
    remove_quietly(mixed);
  }
  // The mix checks that its output kept the whole video before the fragmented file goes.
  if (auto st = audio::mix_tracks(sys_segments, mic_segments, options.ffmpeg, picture, mixed); !st) {
    warn(fill_placeholders(recording_msg::kMixWarning, {st.error().message()}));
    return 0;
  }
  return streams;
}

timeline::EventsDoc Session::events_doc(const std::vector<input::InputSample>& samples) const {
  const auto ticks = pause_ticks();
  std::vector<input::Pause> doc_pauses(ticks.begin(), ticks.end());
  timeline::EventsDoc doc = input::build_events_doc(samples, static_cast<uint64_t>(zero_qpc), kFreq,
                                                    doc_pauses, width, height, window);
  // The sampler stops after the camera's finishing: what it saw after the last picture is no
  // part of the take.
  const double end = static_cast<double>(video_ns()) / static_cast<double>(kFreq);
  std::erase_if(doc.samples, [end](const timeline::CursorPoint& p) { return p.t > end; });
  std::erase_if(doc.clicks, [end](const timeline::ClickEvent& c) { return c.t > end; });
  return doc;
}

// The folder holds, at every step, what the recovery rebuilds with picture and sound: the
// fragmented file, the sound segments and the time base stay until capture.mp4 is in place, and
// capture.mp4 appears whole, by one rename.
Result<RecordResult> Session::finish() {
  stop_picture_workers();
  // As the loop left it: the stop of the workers above records no picture.
  const auto active = active_time(loop_end);
  std::vector<input::InputSample> samples;
  if (sampler) samples = input::stop_sampler(std::move(*sampler));
  sampler.reset();
  at_step("workers stopped");

  const uint64_t frames = MORVIX_TRY(finish_video());
  at_step("video encoded");
  stop_audio(true);
  at_step("sound stopped");

  // The mix copies the picture straight from the fragmented file: a remux first would write the
  // whole picture once more only for the mix to copy it again.
  media::PartialFile mixed(timeline::take::recover_mix_path(output), output);
  const uint64_t audio_tracks = mix_sound(timeline::take::rec_path(output), mixed.path());
  if (audio_tracks > 0) at_step("sound mixed");

  const timeline::EventsDoc doc = events_doc(samples);
  const std::filesystem::path events = timeline::take::events_path(output);
  auto stored = timeline::store_events_doc(events, doc);
  // Without it the library reads the whole document for the length instead.
  if (stored) (void)timeline::store_take_length(output, timeline::take_seconds(doc));
  at_step("events written");

  bool with_sound = audio_tracks > 0;
  if (with_sound) {
    if (auto st = mixed.commit(); !st) {
      warn(fill_placeholders(recording_msg::kMixWarning, {st.error().message()}));
      with_sound = false;
    }
  }
  if (!with_sound) {
    // A take without sound, or whose mix failed, is its picture alone.
    const std::filesystem::path picture = MORVIX_TRY(copy_video());
    at_step("video copied");
    rename_quietly(picture, output);
  }
  at_step("committed");

  remove_quietly(timeline::take::rec_path(output));
  remove_quietly(timeline::take::video_path(output));
  // Without a mix the segments stay for another try; a take without any sound has none.
  if (with_sound || (sys_tracks.empty() && mic_tracks.empty())) remove_tracks(sys_tracks, mic_tracks);
  remove_quietly(timeline::take::clock_path(output));

  MORVIX_TRY_CTX(std::move(stored), fill_placeholders(recording_msg::kEventsWriteFailed, {events.string()}));
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(output, ec);
  RecordResult r;
  r.events_path = events;
  r.active_ms = static_cast<uint64_t>(active.count() / 1'000'000);
  r.frames = frames;
  r.frames_captured = shared->frames_captured.load();
  r.file_bytes = ec ? 0 : bytes;
  r.audio_tracks = with_sound ? audio_tracks : 0;
  r.cursor_points = doc.samples.size();
  r.click_events = doc.clicks.size();
  r.width = width;
  r.height = height;
  return r;
}

}  // namespace morvix::capture
