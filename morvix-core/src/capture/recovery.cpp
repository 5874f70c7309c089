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
#include "morvix/media/remux.h"
#include "morvix/process.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/take_folder.h"

namespace morvix::capture {

namespace fs = std::filesystem;

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the white-space character at `i`, or 0 when there is none (the text is valid
// UTF-8: it came through utf8_lossy).
size_t white_space_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) return 0;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return is_white_space(c) ? len : 0;
}

std::optional<uint32_t> dimension(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  if (v < 1 || v > 99999) return std::nullopt;
  return v;
}

std::optional<std::pair<uint32_t, uint32_t>> size_token(std::string_view token) {
  const size_t x = token.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = dimension(token.substr(0, x));
  auto h = dimension(token.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return std::make_pair(*w, *h);
}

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
  const auto total = audio::container_seconds(ffmpeg, rebuilt);
  if (!total) return Sound::kept;
  const double freq = static_cast<double>(qpc_freq());
  const auto sys_segments = place_audio_segments(sys, clock->first_qpc, freq, clock->pauses, *total);
  const auto mic_segments = place_audio_segments(mic, clock->first_qpc, freq, clock->pauses, *total);
  const fs::path mixed = dir / ".capture.mix.mp4";
  if (!audio::mix_tracks(sys_segments, mic_segments, ffmpeg, rebuilt, mixed)) {
    remove_quietly(mixed);
    return Sound::kept;
  }
  std::error_code ec;
  fs::rename(mixed, done, ec);
  if (ec) {
    remove_quietly(mixed);
    return Sound::kept;
  }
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

std::optional<std::pair<uint32_t, uint32_t>> parse_frame_size(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    if (line.find("Video:") == std::string_view::npos) continue;
    size_t i = 0;
    while (i < line.size()) {
      size_t ws = white_space_at(line, i);
      if (ws != 0) {
        i += ws;
        continue;
      }
      size_t end = i;
      while (end < line.size() && white_space_at(line, end) == 0) ++end;
      if (auto size = size_token(line.substr(i, end - i))) return size;
      i = end;
    }
  }
  return std::nullopt;
}

std::optional<std::pair<uint32_t, uint32_t>> probe_frame_size(const fs::path& ffmpeg, const fs::path& video) {
  process::SpawnOptions opt;
  std::error_code ec;
  const fs::path absolute = fs::absolute(video, ec);
  // An absolute path starts with "/", so ffmpeg never takes it for an option or a protocol.
  if (!check_media_file(video)) return std::nullopt;
  opt.argv = {ffmpeg.native(), "-f", "mov", "-i", (ec ? video : absolute).native()};
  opt.out = process::Stdio::Pipe;
  opt.err = process::Stdio::Pipe;
  auto out = process::run(opt);
  if (!out) return std::nullopt;
  return parse_frame_size(out->err);
}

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
      if (auto size = probe_frame_size(ffmpeg, rebuilt)) {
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
