// The camera ffmpeg of a take: start, graceful stop, finish (remux and measure).
#include <cmath>
#include <system_error>

#include "morvix/camera.h"
#include "morvix/common/clock.h"
#include "morvix/common/text.h"
#include "morvix/media/ffmpeg_args.h"
#include "morvix/media/remux.h"
#include "morvix/media/run.h"
#include "morvix/process.h"

namespace morvix::camera {

std::vector<std::string> recorder_argv(const std::vector<std::string>& input_args,
                                       const std::filesystem::path& segment) {
  // The input options must come before the output ones, as ffmpeg applies options to the file that
  // follows them. The fragmented MP4 needs no index written at the end, so a segment cut short can
  // still be read up to its last complete fragment. Fragments are cut at key frames and after
  // 250000 microseconds, a quarter of a second.
  std::vector<std::string> v = {"-hide_banner", "-loglevel", "error"};
  v.insert(v.end(), input_args.begin(), input_args.end());
  v.insert(v.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "21", "-g", "30", "-pix_fmt",
                     "yuv420p", "-movflags", "+frag_keyframe+empty_moov", "-frag_duration", "250000",
                     "-flush_packets", "1", "-y", media::ffmpeg_path_arg(segment)});
  return v;
}

CameraRecorder::CameraRecorder() = default;

CameraRecorder::CameraRecorder(std::unique_ptr<process::Child> child, std::filesystem::path segment,
                               int64_t spawn_time)
    : child_(std::move(child)), segment_(std::move(segment)), spawn_time_(spawn_time) {}

CameraRecorder::CameraRecorder(CameraRecorder&& other) noexcept
    : child_(std::move(other.child_)), segment_(std::move(other.segment_)), spawn_time_(other.spawn_time_) {}

CameraRecorder& CameraRecorder::operator=(CameraRecorder&& other) noexcept {
  if (this != &other) {
    // The recorder held so far is ended before its pointer is replaced.
    release();
    child_ = std::move(other.child_);
    segment_ = std::move(other.segment_);
    spawn_time_ = other.spawn_time_;
  }
  return *this;
}

CameraRecorder::~CameraRecorder() { release(); }

// Ends a child that still runs at once, without the "q" that lets ffmpeg close its file;
// stop_child_gracefully has to come first when the recording matters. A moved-from recorder has no
// child, and nothing happens.
void CameraRecorder::release() {
  if (!child_) return;
  if (!child_->try_wait()) child_->kill();
  child_.reset();
}

int CameraRecorder::pid() const { return child_ ? static_cast<int>(child_->pid()) : -1; }

Result<CameraRecorder> spawn_recorder(const std::filesystem::path& ffmpeg, std::string_view device_name,
                                      const std::filesystem::path& segment) {
  // The devices are listed afresh for each start, so a camera plugged in since the last one is
  // found.
  return spawn_recorder(ffmpeg, device_name, segment, list_devices());
}

Result<CameraRecorder> spawn_recorder(const std::filesystem::path& ffmpeg, std::string_view device_name,
                                      const std::filesystem::path& segment,
                                      const std::vector<CameraDevice>& devices) {
  const std::string failed = fill_placeholders(camera_msg::kSpawnFailed, {device_name});
  // The name comes from the page: it only selects a listed device and never reaches ffmpeg.
  const CameraDevice* device = nullptr;
  // When two devices share a name, the first in the list is taken.
  for (const auto& d : devices) {
    if (d.name == device_name) {
      device = &d;
      break;
    }
  }
  if (!device) return fail(failed, Error(std::string(camera_msg::kNotListed)));

  std::error_code ec;
  if (segment.has_parent_path()) std::filesystem::create_directories(segment.parent_path(), ec);

  process::SpawnOptions opts;
  opts.argv.push_back(ffmpeg.string());
  for (auto& a : recorder_argv(device->input_args, segment)) opts.argv.push_back(std::move(a));
  // The pipe is how stop_child_gracefully later sends its "q".
  opts.in = process::Stdio::Pipe;
  auto child = MORVIX_TRY_CTX(process::Child::spawn(opts), failed);
  const auto spawn_time = static_cast<int64_t>(child.started_at());
  return CameraRecorder(std::make_unique<process::Child>(std::move(child)), segment, spawn_time);
}

// To be called once the recorder has ended, since the segment is measured, remuxed and deleted
// here. A missing frame rate is passed on as it is, but a missing size or duration is an error.
Result<CameraSpec> finish_recording(const std::filesystem::path& ffmpeg, const std::filesystem::path& segment,
                                    const std::filesystem::path& camera_video) {
  std::error_code ec;
  const auto st = std::filesystem::status(segment, ec);
  if (ec || !std::filesystem::exists(st)) {
    return fail(fill_placeholders(camera_msg::kSegmentMissing, {segment.string()}));
  }
  const auto size = std::filesystem::file_size(segment, ec);
  // A segment this small is deleted and reported as nothing recorded, unlike a missing one, whose
  // path goes into the message.
  if (ec || size < kMinSegmentBytes) {
    std::filesystem::remove(segment, ec);
    return fail(std::string(camera_msg::kNothingRecorded));
  }
  MORVIX_TRY_CTX(media::remux_copy(ffmpeg, segment, camera_video),
                 fill_placeholders(camera_msg::kRemuxFailed, {segment.string()}));
  // Removed only after the remux succeeded; if that fails, the segment stays on disk and the error
  // names it.
  std::filesystem::remove(segment, ec);

  std::vector<std::string> probe_args = {"-hide_banner"};
  for (auto& a : media::ffmpeg_input("mov", camera_video)) probe_args.push_back(std::move(a));
  // Given an input and no output, ffmpeg describes the input on standard error and exits with an
  // error code, so the text is what counts here.
  const auto out = MORVIX_TRY_CTX(media::run_ffmpeg(ffmpeg, std::move(probe_args)), camera_msg::kProbeFailed);

  const ProbeInfo info = parse_camera_probe(out.err);
  if (!info.size) return fail(fill_placeholders(camera_msg::kNoSize, {camera_video.string()}));
  // The finite check also stops NaN, which the comparison with 0 would let through.
  if (!info.duration || !std::isfinite(*info.duration) || *info.duration <= 0.0) {
    return fail(fill_placeholders(camera_msg::kNoDuration, {camera_video.string()}));
  }
  return CameraSpec{info.fps, info.size->first, info.size->second, *info.duration};
}

std::pair<std::filesystem::path, int64_t> stop_child_gracefully(CameraRecorder& recorder, Clock& clock) {
  // Taken before the wait, so the time ffmpeg needs to finish does not count as recording.
  const auto stop_time = static_cast<int64_t>(clock.now());
  process::Child* child = recorder.child();
  if (child) {
    if (child->stdin_open()) {
      (void)child->write_all("q");  // an ffmpeg that already ended cannot read it: that is fine
      child->close_stdin();
    }
    bool ended = false;
    // Up to 40 looks, with a sleep after each one that finds ffmpeg still running; then it is
    // killed. An ffmpeg that has already ended is noticed on the first look, with no sleep.
    for (int look = 0; look < 40 && !ended; ++look) {
      if (child->try_wait()) {
        ended = true;
      } else {
        clock.sleep_for(100'000'000);
      }
    }
    if (!ended) child->kill();
  }
  // The child stays in the recorder, and without one the path and time are still returned.
  return {recorder.segment(), stop_time};
}

}  // namespace morvix::camera
