// Take folder names and side files.
#include "morvix/timeline/take_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>

#include "morvix/common/files.h"
#include "morvix/json/writer.h"

namespace morvix::timeline::take {

// Times before the epoch all map to "0", so the name has no minus sign.
std::string folder_name(int64_t unix_seconds) { return std::to_string(unix_seconds < 0 ? 0 : unix_seconds); }

// The resolution is one second: two calls within the same second give the same name.
std::string folder_name_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return folder_name(std::chrono::floor<std::chrono::seconds>(now).count());
}

// The starting point for the side files: the functions below take this capture path, not the
// folder.
fs::path capture_path(const fs::path& folder) { return folder / kCaptureName; }
fs::path events_path(const fs::path& capture) { return side_file(capture, kEventsExt); }
fs::path length_path(const fs::path& capture) { return side_file(capture, kLengthExt); }
fs::path edits_path(const fs::path& capture) { return side_file(capture, kEditsExt); }
fs::path camera_video_path(const fs::path& capture) { return side_file(capture, kCameraVideoExt); }
fs::path camera_meta_path(const fs::path& capture) { return side_file(capture, kCameraMetaExt); }
fs::path srt_path(const fs::path& capture) { return side_file(capture, kSrtExt); }
fs::path transcribe_wav_path(const fs::path& capture) { return side_file(capture, kTranscribeWavExt); }
fs::path rec_path(const fs::path& capture) { return side_file(capture, kRecExt); }
fs::path camera_rec_path(const fs::path& capture) { return side_file(capture, kCameraRecExt); }
fs::path video_path(const fs::path& capture) { return side_file(capture, kVideoExt); }
fs::path recover_path(const fs::path& capture) { return side_file(capture, kRecoverExt); }

fs::path clock_path(const fs::path& capture) { return side_file(capture, kClockExt); }
fs::path cursor_note_path(const fs::path& capture) { return side_file(capture, kCursorNoteExt); }

// Marks a take as having no cursor positions. The reader below tests only that the file exists, so
// its content does not affect the answer.
Status store_cursor_note(const fs::path& capture) {
  json::JsonWriter w(json::Layout::pretty);
  w.begin_object();
  w.key("cursor_positions").value(false);
  w.end_object();
  return write_file_atomic(cursor_note_path(capture), w.take());
}

bool has_cursor_positions(const fs::path& capture) {
  std::error_code ec;
  // A failed lookup also reads as "no note", so the take then counts as having positions.
  return !fs::exists(cursor_note_path(capture), ec);
}

namespace {

std::string_view source_name(SoundSource source) { return source == SoundSource::sys ? "sys" : "mic"; }

// Swaps the last path component, so the result does not depend on the capture's own name.
fs::path beside(const fs::path& capture, std::string_view name) {
  fs::path p = capture;
  p.replace_filename(name);
  return p;
}

}  // namespace

// The number is written without padding, for example ".sys3" before the extension. segment_wavs
// parses this same form, so the two must change together.
fs::path segment_wav_path(const fs::path& capture, SoundSource source, uint64_t n) {
  return side_file(capture,
                   "." + std::string(source_name(source)) + std::to_string(n) + std::string(kWavExt));
}
fs::path sys_wav_path(const fs::path& capture, uint64_t n) {
  return segment_wav_path(capture, SoundSource::sys, n);
}
fs::path mic_wav_path(const fs::path& capture, uint64_t n) {
  return segment_wav_path(capture, SoundSource::mic, n);
}
// Built from the segment's own WAV path, so each segment has its own start file.
fs::path segment_start_path(const fs::path& wav) { return side_file(wav, kSegmentStartExt); }

// Lists the existing segments of one source in numeric order, with gaps allowed. A folder that
// cannot be opened gives an empty list.
std::vector<fs::path> segment_wavs(const fs::path& capture, SoundSource source) {
  // capture.sys + decimal number + .wav, as segment_wav_path names them.
  const std::string prefix = capture.stem().string() + "." + std::string(source_name(source));
  std::vector<std::pair<uint64_t, fs::path>> found;
  std::error_code ec;
  // A bare file name has an empty parent, which a directory iterator cannot open, so the current
  // folder is named explicitly.
  const fs::path folder = capture.parent_path().empty() ? fs::path(".") : capture.parent_path();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The size test demands at least one character for the number and keeps the length subtraction
    // below from wrapping around.
    if (name.size() <= prefix.size() + kWavExt.size() || !name.starts_with(prefix) ||
        !name.ends_with(kWavExt))
      continue;
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - kWavExt.size());
    uint64_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole middle part must be a number that fits 64 bits; "3.old" stops at the point and is
    // skipped.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) continue;
    found.emplace_back(n, it->path());
  }
  // Directory order is unspecified and text order would put 10 before 2, so the parsed number
  // leads the sort.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [n, p] : found) out.push_back(std::move(p));
  return out;
}

fs::path preview_path(const fs::path& capture) { return beside(capture, kPreviewName); }
fs::path recover_mix_path(const fs::path& capture) { return beside(capture, kRecoverMixName); }

bool is_finished_take(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(capture_path(folder), ec);
}

// The recording file alone is not enough: once the capture exists the take counts as finished, so
// the two tests exclude each other.
bool is_interrupted_take(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(rec_path(capture_path(folder)), ec) && !fs::exists(capture_path(folder), ec);
}

TakeLock& TakeLock::operator=(TakeLock&& o) noexcept {
  if (this != &o) {
    // Gives up the lock already held before taking over the other one. The self-assignment test
    // above keeps an object from closing its own descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // Marks the source as empty so that its destructor does not close the descriptor now owned
    // here.
    o.fd_ = -1;
  }
  return *this;
}

TakeLock::~TakeLock() {
  // Closing also drops the flock, as no other descriptor shares this open file, so no explicit
  // unlock is needed.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<TakeLock> try_lock_take(const fs::path& folder) {
  // The folder itself is locked, so no lock file is left behind. O_NOFOLLOW refuses a symbolic
  // link in the last component, and O_CLOEXEC keeps an executed program from inheriting the
  // descriptor and holding the lock.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Does not wait: a lock held elsewhere gives an empty result at once, the same as a folder that
  // cannot be opened.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return TakeLock(fd);
}

}  // namespace morvix::timeline::take
