// Take folder names and side files.
#include "morvix/timeline/take_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "morvix/common.h"

namespace morvix::take {

std::string folder_name(int64_t unix_seconds) { return std::to_string(unix_seconds < 0 ? 0 : unix_seconds); }

std::string folder_name_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return folder_name(std::chrono::floor<std::chrono::seconds>(now).count());
}

fs::path capture_path(const fs::path& folder) { return folder / kCaptureName; }
fs::path events_path(const fs::path& capture) { return side_file(capture, kEventsExt); }
fs::path edits_path(const fs::path& capture) { return side_file(capture, kEditsExt); }
fs::path camera_video_path(const fs::path& capture) { return side_file(capture, kCameraVideoExt); }
fs::path camera_meta_path(const fs::path& capture) { return side_file(capture, kCameraMetaExt); }
fs::path srt_path(const fs::path& capture) { return side_file(capture, kSrtExt); }
fs::path transcribe_wav_path(const fs::path& capture) { return side_file(capture, kTranscribeWavExt); }
fs::path rec_path(const fs::path& capture) { return side_file(capture, kRecExt); }
fs::path camera_rec_path(const fs::path& capture) { return side_file(capture, kCameraRecExt); }
fs::path video_path(const fs::path& capture) { return side_file(capture, kVideoExt); }
fs::path recover_path(const fs::path& capture) { return side_file(capture, kRecoverExt); }

fs::path sys_wav_path(const fs::path& capture, unsigned n) {
  return side_file(capture, ".sys" + std::to_string(n) + ".wav");
}

fs::path mic_wav_path(const fs::path& capture, unsigned n) {
  return side_file(capture, ".mic" + std::to_string(n) + ".wav");
}

fs::path preview_path(const fs::path& capture) {
  fs::path p = capture;
  p.replace_filename(kPreviewName);
  return p;
}

bool is_finished_take(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(capture_path(folder), ec);
}

bool is_interrupted_take(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / "capture.rec.mp4", ec) && !fs::exists(capture_path(folder), ec);
}

TakeLock& TakeLock::operator=(TakeLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

TakeLock::~TakeLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<TakeLock> try_lock_take(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return TakeLock(fd);
}

}  // namespace morvix::take
