// The take folder: where a take lives and how its files are named. Every file is derived from the
// path of the screen video capture.mp4, which is the take's identity everywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/error.h"

namespace morvix::timeline::take {

namespace fs = std::filesystem;

inline constexpr std::string_view kCaptureName = "capture.mp4";
inline constexpr std::string_view kPreviewName = "preview.mp4";
// The mix of a rebuilt take before it replaces capture.mp4.
inline constexpr std::string_view kRecoverMixName = ".capture.mix.mp4";

// Extensions that replace ".mp4" of capture.mp4.
inline constexpr std::string_view kEventsExt = ".events.json";
inline constexpr std::string_view kEditsExt = ".edits.json";
inline constexpr std::string_view kCameraVideoExt = ".camera.mp4";
inline constexpr std::string_view kCameraMetaExt = ".camera.json";
inline constexpr std::string_view kSrtExt = ".srt";
inline constexpr std::string_view kTranscribeWavExt = ".transcribe.wav";
inline constexpr std::string_view kRecExt = ".rec.mp4";
inline constexpr std::string_view kCameraRecExt = ".cam.rec.mp4";
inline constexpr std::string_view kVideoExt = ".video.mp4";
inline constexpr std::string_view kRecoverExt = ".recover.mp4";
inline constexpr std::string_view kClockExt = ".clock.json";
inline constexpr std::string_view kLengthExt = ".length.json";
inline constexpr std::string_view kCursorNoteExt = ".cursor.json";
inline constexpr std::string_view kWavExt = ".wav";
// Replaces ".wav" of a sound segment.
inline constexpr std::string_view kSegmentStartExt = ".start.json";

// The folder name for a take started at `unix_seconds`: plain decimal, "0" before 1970.
std::string folder_name(int64_t unix_seconds);
// The folder name for a take started now (system clock).
std::string folder_name_now();

// capture.mp4 inside a take folder.
fs::path capture_path(const fs::path& folder);
// A take's other files, from the path of its capture.mp4.
fs::path events_path(const fs::path& capture);
fs::path edits_path(const fs::path& capture);
fs::path camera_video_path(const fs::path& capture);
fs::path camera_meta_path(const fs::path& capture);
fs::path srt_path(const fs::path& capture);
fs::path transcribe_wav_path(const fs::path& capture);
fs::path rec_path(const fs::path& capture);
fs::path camera_rec_path(const fs::path& capture);
fs::path video_path(const fs::path& capture);
fs::path recover_path(const fs::path& capture);
// The take's time base, kept while it records.
fs::path clock_path(const fs::path& capture);
// The take's length, kept beside it once its events document is written (the library reads it
// instead of the whole document, 29 MB for an hour).
fs::path length_path(const fs::path& capture);
// Present when the take's source reported no cursor position at all (a Wayland desktop that
// offers no cursor metadata): the take then has no cursor samples, and the editor says why once.
// It holds {"cursor_positions": false}.
fs::path cursor_note_path(const fs::path& capture);
Status store_cursor_note(const fs::path& capture);
// Whether the take records cursor positions (no note beside it).
bool has_cursor_positions(const fs::path& capture);

// Sound of recording segment n of a source (0 from the start, one more after each resume):
// capture.sys0.wav, capture.mic1.wav, ...
enum class SoundSource { sys, mic };
fs::path segment_wav_path(const fs::path& capture, SoundSource source, uint64_t n);
fs::path sys_wav_path(const fs::path& capture, uint64_t n);
fs::path mic_wav_path(const fs::path& capture, uint64_t n);
// The stamp of a segment's first sample beside it (capture.sys0.start.json).
fs::path segment_start_path(const fs::path& wav);
// The segments of `source` that exist beside `capture`, by number.
std::vector<fs::path> segment_wavs(const fs::path& capture, SoundSource source);

// The proxy video preview.mp4 beside capture.mp4.
fs::path preview_path(const fs::path& capture);
// The rebuilt take's mix beside capture.mp4, hidden until it is renamed into place.
fs::path recover_mix_path(const fs::path& capture);

// A folder counts as a take for the project list when it holds capture.mp4.
bool is_finished_take(const fs::path& folder);
// capture.rec.mp4 without capture.mp4: the recording was interrupted.
bool is_interrupted_take(const fs::path& folder);

// The mark of a take that records now, seen by every process: an flock on the take folder, held
// by the recorder for the whole take and released by the kernel when that process ends, however
// it ends. The recovery takes the same lock before it touches a folder.
class TakeLock {
 public:
  explicit TakeLock(int fd) : fd_(fd) {}
  TakeLock(TakeLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TakeLock& operator=(TakeLock&& o) noexcept;
  TakeLock(const TakeLock&) = delete;
  TakeLock& operator=(const TakeLock&) = delete;
  ~TakeLock();

 private:
  int fd_;
};

// Locks `folder` without waiting; nothing when another holder has it, or when `folder` is not a
// folder (a symlink is not followed).
std::optional<TakeLock> try_lock_take(const fs::path& folder);

}  // namespace morvix::timeline::take
