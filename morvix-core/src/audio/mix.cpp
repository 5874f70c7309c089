#include <charconv>
#include <optional>
#include <system_error>

#include "morvix/audio.h"
#include "morvix/common.h"
#include "morvix/media/ffmpeg_args.h"
#include "morvix/media/probe.h"
#include "morvix/media/run.h"
#include "morvix/process.h"

namespace morvix::audio {

using capture::AudioSegment;

namespace {

// Seconds of the first video stream, measured by copying it to nowhere.
Result<double> video_seconds(const std::filesystem::path& ffmpeg, const std::filesystem::path& file) {
  process::SpawnOptions opt;
  opt.argv = {ffmpeg.native(), "-nostdin", "-v", "error"};
  for (auto& a : media::ffmpeg_input("mov", file)) opt.argv.push_back(std::move(a));
  for (const char* a : {"-map", "0:v:0", "-c", "copy", "-f", "null", "-progress", "pipe:1", "-nostats", "-"})
    opt.argv.push_back(a);
  opt.out = process::Stdio::Pipe;
  opt.err = process::Stdio::Pipe;
  auto out = MORVIX_TRY(process::run(opt));
  if (!out.status.success()) return fail(std::string(trim_unicode(out.err)));
  std::optional<double> seconds;
  for (std::string_view line : split_lines(out.out)) {
    constexpr std::string_view key = "out_time_us=";
    if (!line.starts_with(key)) continue;
    long long us = 0;
    auto [end, ec] = std::from_chars(line.data() + key.size(), line.data() + line.size(), us);
    if (ec == std::errc() && end == line.data() + line.size()) seconds = static_cast<double>(us) / 1e6;
  }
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
  auto got = video_seconds(ffmpeg, output);
  if (!got) return fail(fill_placeholders(msg::kMixFailed, {msg::kMixNoVideo}), std::move(got.error()));
  if (want && *got < *want - kVideoTolerance) {
    return fail(fill_placeholders(msg::kMixFailed,
                                  {fill_placeholders(msg::kMixShortVideo, {fixed3(*got), fixed3(*want)})}));
  }
  return {};
}

}  // namespace morvix::audio
