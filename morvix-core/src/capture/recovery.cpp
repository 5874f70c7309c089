#include "morvix/capture/recovery.h"

#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "morvix/audio.h"
#include "morvix/capture/audio_placement.h"
#include "morvix/capture/recording.h"
#include "morvix/common/clock.h"
#include "morvix/common/files.h"
#include "morvix/json/writer.h"
#include "morvix/media/partial_file.h"
#include "morvix/media/probe.h"
#include "morvix/media/remux.h"
#include "morvix/process.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/take_folder.h"

namespace morvix::capture {

namespace fs = std::filesystem;

namespace {

bool exists_literally(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// Every sound segment of the take with its start stamp.
void remove_segments(const fs::path& done) {
  for (auto source : {timeline::take::SoundSource::sys, timeline::take::SoundSource::mic}) {
    for (const fs::path& wav : timeline::take::segment_wavs(done, source)) {
      remove_quietly(wav);
      remove_quietly(timeline::take::segment_start_path(wav));
    }
  }
}

// Whether a rebuilt file holds any picture, by its index.
bool holds_picture(const fs::path& rebuilt) {
  const auto seconds = media::indexed_video_seconds(rebuilt);
  return seconds && *seconds && **seconds > 0;
}

// Everything a take without a picture left: what it was recorded into and what its finishing
// would have made of it.
void remove_pictureless(const fs::path& done, const fs::path& rebuilt) {
  remove_quietly(rebuilt);
  remove_quietly(timeline::take::rec_path(done));
  remove_quietly(timeline::take::video_path(done));
  remove_quietly(timeline::take::recover_mix_path(done));
  for (int n : {0, 1}) {
    remove_quietly(audio::mix_stream_path(timeline::take::recover_mix_path(done), n));
    remove_quietly(audio::live_stream_path(done, n));
  }
  remove_segments(done);
  remove_quietly(timeline::take::clock_path(done));
  remove_quietly(timeline::take::camera_rec_path(done));
}

enum class Sound { none, mixed, kept };

// The sound of an interrupted take, when its time base and the start stamps of its segments
// survived: the headers repaired from the files' lengths, placed and mixed as the finishing does,
// into `done`. The segments go only after a good mix; a failed mix leaves them as the finishing
// does.
Sound recover_sound(const fs::path& ffmpeg, const fs::path& rebuilt, const fs::path& done) {
  const auto clock = load_take_clock(done);
  if (!clock || clock->first_qpc == 0) return Sound::none;
  std::vector<audio::AudioTrack> sys, mic;
  for (auto [source, tracks] : {std::pair{timeline::take::SoundSource::sys, &sys},
                                std::pair{timeline::take::SoundSource::mic, &mic}}) {
    for (const fs::path& wav : timeline::take::segment_wavs(done, source)) {
      const auto start = audio::load_segment_start(wav);
      if (!start) continue;
      auto track = audio::repair_wav(wav);
      if (!track) continue;
      track->start_qpc = *start;
      tracks->push_back(std::move(*track));
    }
  }
  if (sys.empty() && mic.empty()) return Sound::none;
  const auto total = media::container_seconds(ffmpeg, rebuilt);
  if (!total) return Sound::kept;
  const double freq = static_cast<double>(qpc_freq());
  const auto sys_segments = place_audio_segments(sys, clock->first_qpc, freq, clock->pauses, *total);
  const auto mic_segments = place_audio_segments(mic, clock->first_qpc, freq, clock->pauses, *total);
  media::PartialFile mixed(timeline::take::recover_mix_path(done), done);
  if (!audio::mix_tracks(sys_segments, mic_segments, ffmpeg, rebuilt, mixed.path())) return Sound::kept;
  if (!mixed.commit()) return Sound::kept;
  remove_quietly(rebuilt);
  for (const auto* list : {&sys, &mic}) {
    for (const auto& t : *list) {
      remove_quietly(t.path);
      remove_quietly(timeline::take::segment_start_path(t.path));
    }
  }
  remove_quietly(timeline::take::clock_path(done));
  return Sound::mixed;
}

// A take whose finishing was cut short after capture.mp4 went into place still holds what it was
// made from. That goes once capture.mp4 is seen to hold the whole picture; the sound segments only
// when it holds sound as well (a failed mix leaves them for another try).
void tidy_finished(const fs::path& ffmpeg, const fs::path& done) {
  const fs::path rec = timeline::take::rec_path(done);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(done, ec)) || !fs::is_regular_file(fs::symlink_status(rec, ec)))
    return;
  const auto kept = media::video_stream_seconds(ffmpeg, done);
  const auto source = media::video_stream_seconds(ffmpeg, rec);
  if (!kept || !*kept || (source && *source && **kept < **source - 0.1)) return;
  remove_quietly(rec);
  remove_quietly(timeline::take::video_path(done));
  if (media::count_audio_streams(ffmpeg, done) > 0) remove_segments(done);
  remove_quietly(timeline::take::clock_path(done));
}

}  // namespace

uint64_t recover_projects(const fs::path& ffmpeg, const fs::path& projects,
                          const std::function<bool(const fs::path&)>& skip) {
  if (!exists_literally(ffmpeg)) return 0;
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  if (ec) return 0;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  uint64_t count = 0;
  for (const fs::path& dir : entries) {
    if (skip && skip(dir)) continue;
    // A symlinked take folder could lead anywhere: only real folders are rebuilt.
    std::error_code e0;
    if (!fs::is_directory(fs::symlink_status(dir, e0)) || e0) continue;
    const fs::path done = timeline::take::capture_path(dir);
    const fs::path rec = timeline::take::rec_path(done);
    std::error_code e1, e2;
    if (!fs::exists(rec, e1)) continue;
    const bool finished = fs::exists(done, e2);
    if (e2) continue;
    // A take that records now, in this process or another, holds the folder's lock.
    const auto lock = timeline::take::try_lock_take(dir);
    if (!lock) continue;
    if (finished) {
      tidy_finished(ffmpeg, done);
      continue;
    }
    const fs::path rebuilt = timeline::take::recover_path(done);
    if (!media::remux_copy(ffmpeg, rec, rebuilt)) {
      remove_quietly(rebuilt);
      continue;
    }
    if (!holds_picture(rebuilt)) {
      // Cut short before its first fragment: the remux makes a file without any stream. Such a
      // take is nothing to list, and its sound has no picture to go with: all of it goes.
      remove_pictureless(done, rebuilt);
      std::error_code e5;
      fs::remove(dir, e5);  // only when nothing else is in it
      continue;
    }
    const fs::path events = timeline::take::events_path(done);
    std::error_code e3;
    if (!fs::exists(events, e3)) {
      if (auto size = media::probe_frame_size(ffmpeg, rebuilt)) {
        (void)timeline::store_events_placeholder(events, size->first, size->second);
      }
    }
    const Sound sound = recover_sound(ffmpeg, rebuilt, done);
    if (sound != Sound::mixed) {
      std::error_code e4;
      fs::rename(rebuilt, done, e4);
      if (e4) continue;
    }
    remove_quietly(rec);
    // What a finishing cut short had made of it.
    remove_quietly(timeline::take::video_path(done));
    remove_quietly(timeline::take::recover_mix_path(done));
    for (int n : {0, 1}) {
      remove_quietly(audio::mix_stream_path(timeline::take::recover_mix_path(done), n));
      remove_quietly(audio::live_stream_path(done, n));
    }
    // Sound that cannot be placed (no time base, no stamp) goes: all of it, from every stretch
    // between pauses, and the time base with it.
    if (sound == Sound::none) {
      remove_segments(done);
      remove_quietly(timeline::take::clock_path(done));
    }
    ++count;
  }
  return count;
}

}  // namespace morvix::capture
