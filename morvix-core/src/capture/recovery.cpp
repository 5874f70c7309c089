#include "morvix/capture/recovery.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "morvix/audio.h"
#include "morvix/capture/audio_placement.h"
#include "morvix/capture/recording.h"
#include "morvix/common.h"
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

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The WAV segments of one source in the folder (capture.sys0.wav, capture.sys1.wav, ...), by number.
std::vector<fs::path> segment_wavs(const fs::path& dir, std::string_view source) {
  std::vector<std::pair<uint64_t, fs::path>> found;
  const std::string prefix = "capture." + std::string(source);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".wav")) continue;
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
    uint64_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) continue;
    found.emplace_back(n, it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [n, p] : found) out.push_back(std::move(p));
  return out;
}

enum class Sound { none, mixed, kept };

// The sound of an interrupted take, when its time base and the start stamps of its segments
// survived: the headers repaired from the files' lengths, placed and mixed as the finishing does,
// into `done`. The segments go only after a good mix; a failed mix leaves them as the finishing
// does.
Sound recover_sound(const fs::path& ffmpeg, const fs::path& dir, const fs::path& rebuilt,
                    const fs::path& done) {
  const auto clock = load_take_clock(done);
  if (!clock || clock->first_qpc == 0) return Sound::none;
  std::vector<audio::AudioTrack> sys, mic;
  for (auto [source, tracks] : {std::pair{"sys", &sys}, std::pair{"mic", &mic}}) {
    for (const fs::path& wav : segment_wavs(dir, source)) {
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
  const auto sys_segments = capture::place_audio_segments(sys, clock->first_qpc, freq, clock->pauses, *total);
  const auto mic_segments = capture::place_audio_segments(mic, clock->first_qpc, freq, clock->pauses, *total);
  media::PartialFile mixed(dir / ".capture.mix.mp4", done);
  if (!audio::mix_tracks(sys_segments, mic_segments, ffmpeg, rebuilt, mixed.path())) return Sound::kept;
  if (!mixed.commit()) return Sound::kept;
  remove_quietly(rebuilt);
  for (const auto* list : {&sys, &mic}) {
    for (const auto& t : *list) {
      remove_quietly(t.path);
      remove_quietly(audio::segment_stamp_path(t.path));
    }
  }
  remove_quietly(take_clock_path(done));
  return Sound::mixed;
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
    const fs::path rec = dir / "capture.rec.mp4";
    const fs::path done = dir / "capture.mp4";
    std::error_code e1, e2;
    if (!fs::exists(rec, e1) || fs::exists(done, e2) || e2) continue;
    // A take that records now, in this process or another, holds the folder's lock.
    const auto lock = take::try_lock_take(dir);
    if (!lock) continue;
    const fs::path rebuilt = dir / "capture.recover.mp4";
    if (!media::remux_copy(ffmpeg, rec, rebuilt)) {
      remove_quietly(rebuilt);
      continue;
    }
    const fs::path events = dir / "capture.events.json";
    std::error_code e3;
    if (!fs::exists(events, e3)) {
      if (auto size = media::probe_frame_size(ffmpeg, rebuilt)) {
        (void)store_events_placeholder(events, size->first, size->second);
      }
    }
    const Sound sound = recover_sound(ffmpeg, dir, rebuilt, done);
    if (sound != Sound::mixed) {
      std::error_code e4;
      fs::rename(rebuilt, done, e4);
      if (e4) continue;
    }
    remove_quietly(rec);
    // Without a time base the first segment cannot be placed, and goes as it always did.
    if (sound == Sound::none) {
      remove_quietly(dir / "capture.sys0.wav");
      remove_quietly(dir / "capture.mic0.wav");
    }
    ++count;
  }
  return count;
}

}  // namespace morvix::capture
