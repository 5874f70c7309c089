#include <optional>

#include "morvix/audio.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/media/probe.h"
#include "morvix/media/run.h"

namespace morvix::audio {

namespace {

// Seconds of the first video stream, measured by copying it to nowhere.
Result<double> video_seconds(const std::filesystem::path& ffmpeg, const std::filesystem::path& file) {
  const auto seconds = MORVIX_TRY(media::video_stream_seconds(ffmpeg, file));
  if (!seconds) return fail(std::string(msg::kMixNoVideo));
  return *seconds;
}

constexpr double kVideoTolerance = 0.1;

}  // namespace

Status mix_tracks(std::span<const AudioSegment> system, std::span<const AudioSegment> mic,
                  const std::filesystem::path& ffmpeg, const std::filesystem::path& video,
                  const std::filesystem::path& output) {
  if (system.empty() && mic.empty()) return fail(std::string(msg::kNothingToMix));
  auto checked = [](const std::filesystem::path& p) -> Status {
    if (auto st = check_media_file(p); !st)
      return fail(fill_placeholders(msg::kMixFailed, {st.error().message()}), std::move(st.error()));
    return {};
  };
  MORVIX_TRY(checked(video));
  for (const auto& s : system) MORVIX_TRY(checked(s.path));
  for (const auto& s : mic) MORVIX_TRY(checked(s.path));
  MORVIX_TRY(media::run_ffmpeg_step(
      ffmpeg, mix_args(system, mic, video, output, media::container_seconds(ffmpeg, video)), msg::kMixStart,
      msg::kMixFailed));

  // The finishing deletes the video-only file after a good mix: make sure the mix kept its video.
  auto want = video_seconds(ffmpeg, video);
  const double got =
      MORVIX_TRY_CTX(video_seconds(ffmpeg, output), fill_placeholders(msg::kMixFailed, {msg::kMixNoVideo}));
  if (want && got < *want - kVideoTolerance) {
    return fail(fill_placeholders(msg::kMixFailed,
                                  {fill_placeholders(msg::kMixShortVideo, {fixed3(got), fixed3(*want)})}));
  }
  return {};
}

}  // namespace morvix::audio
