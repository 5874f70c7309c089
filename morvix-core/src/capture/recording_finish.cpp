// Finishing a take, in its fixed order: capture, camera, active time, sampler, encoder, remux,
// sound, placement and mix, events document.
#include <charconv>
#include <system_error>

#include "capture/recording_session.h"
#include "morvix/audio.h"
#include "morvix/capture/audio_placement.h"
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
      remove_quietly(take::segment_start_path(t.path));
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

Result<RecordResult> Session::finish() {
  const std::filesystem::path rec = take::rec_path(output);
  const std::filesystem::path video = take::video_path(output);
  const double freq = static_cast<double>(kFreq);
  // Time zero of the video, the sound, the input and the camera: when slot 0 was due.
  const int64_t first_qpc = zero_qpc;

  // 1. No frame handler runs after this.
  if (capture) {
    if (auto st = capture->stop(); !st)
      warn(fill_placeholders(recording_msg::kCaptureStopWarning, {st.error().message()}));
    capture.reset();
  }

  // 2. The camera ran on the wall clock through every pause: anchor it on the screen clock.
  if (camera) {
    auto [segment, stop_qpc] = stop_child_gracefully(*camera, clock);
    auto spec = camera::finish_recording(options.ffmpeg, segment, take::camera_video_path(output));
    if (!spec) {
      warn(fill_placeholders(recording_msg::kCameraFinishWarning, {spec.error().message()}));
    } else {
      const double first = static_cast<double>(first_qpc);
      double offset = (static_cast<double>(stop_qpc) - first) / freq - spec->duration;
      const double now_s = (static_cast<double>(now()) - first) / freq;
      if (!(offset >= -5.0 && offset <= now_s + 2.0)) {
        warn(fill_placeholders(recording_msg::kCameraOffsetWarning, {fixed_decimals(offset, 2)}));
        offset = (static_cast<double>(camera->spawn_time()) - first) / freq;
      }
      CameraMeta meta;
      meta.width = spec->width;
      meta.height = spec->height;
      meta.fps = spec->fps;
      meta.offset = offset;
      meta.pauses = camera_pauses(pauses, first_qpc, freq);
      if (auto st = meta.save(take::camera_meta_path(output)); !st) {
        warn(fill_placeholders(recording_msg::kCameraMetaWarning, {st.error().message()}));
      }
    }
    camera.reset();
  }

  // 3.
  // As the loop left it: the stop of the workers above records no picture.
  const auto active = active_time(loop_end);
  // 4.
  std::vector<input::InputSample> samples;
  if (sampler) samples = input::stop_sampler(std::move(*sampler));
  sampler.reset();

  // 5., 6.
  if (!encoder) {
    stop_audio(false);
    return fail(std::string(recording_msg::kNoFrame));
  }
  auto sink = std::move(encoder);
  auto frames = sink->finish();
  sink.reset();
  if (!frames) {
    stop_audio(false);
    return std::unexpected(std::move(frames.error()));
  }

  // 7.
  const auto remuxed = media::remux_copy(options.ffmpeg, rec, video);
  if (remuxed) {
    remove_quietly(rec);
  } else {
    std::error_code gone;
    if (!std::filesystem::exists(std::filesystem::symlink_status(rec, gone))) {
      // Removed under us: reporting the take as good would hand the page a file that is not there.
      stop_audio(true);
      return fail(fill_placeholders(recording_msg::kRecordingVanished, {rec.string()}));
    }
    warn(fill_placeholders(recording_msg::kRemuxWarning, {remuxed.error().message(), rec.string()}));
  }

  // 8., 9.
  stop_audio(true);
  const double total = static_cast<double>(video_ns()) / freq;
  std::vector<PauseTicks> ticks;
  for (const auto& [p, r] : pauses) ticks.emplace_back(static_cast<uint64_t>(p), static_cast<uint64_t>(r));
  const auto sys_segments =
      place_audio_segments(sys_tracks, static_cast<uint64_t>(first_qpc), freq, ticks, total);
  const auto mic_segments =
      place_audio_segments(mic_tracks, static_cast<uint64_t>(first_qpc), freq, ticks, total);

  // 10. The mix checks that its output kept the whole video before the video-only copy goes. When
  // the remux failed, the fragmented file itself takes the sound.
  uint64_t audio_tracks = 0;
  const std::filesystem::path& picture = remuxed ? video : rec;
  if (sys_segments.empty() && mic_segments.empty()) {
    rename_quietly(picture, output);
    if (remuxed) remove_tracks(sys_tracks, mic_tracks);
  } else if (auto mixed = audio::mix_tracks(sys_segments, mic_segments, options.ffmpeg, picture, output);
             mixed) {
    remove_quietly(picture);
    remove_tracks(sys_tracks, mic_tracks);
    audio_tracks = mic_segments.empty() ? 1 : 2;
  } else {
    warn(fill_placeholders(recording_msg::kMixWarning, {mixed.error().message()}));
    rename_quietly(picture, output);
  }
  remove_quietly(take::clock_path(output));

  // 11.
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(output, ec);

  // 12.
  std::vector<input::Pause> doc_pauses(ticks.begin(), ticks.end());
  const EventsDoc doc = input::build_events_doc(samples, static_cast<uint64_t>(first_qpc), kFreq, doc_pauses,
                                                width, height, window);
  const std::filesystem::path events = take::events_path(output);
  MORVIX_TRY_CTX(store_events_doc(events, doc),
                 fill_placeholders(recording_msg::kEventsWriteFailed, {events.string()}));

  RecordResult r;
  r.events_path = events;
  r.active_ms = static_cast<uint64_t>(active.count() / 1'000'000);
  r.frames = *frames;
  r.frames_captured = shared->frames_captured.load();
  r.file_bytes = ec ? 0 : bytes;
  r.audio_tracks = audio_tracks;
  r.cursor_points = doc.samples.size();
  r.click_events = doc.clicks.size();
  r.width = width;
  r.height = height;
  return r;
}

}  // namespace morvix::capture
