#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>

#include "morvix/audio.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/media/probe.h"
#include "morvix/media/run.h"
#include "morvix/process.h"

namespace morvix::audio {

namespace {

// Seconds of the first video stream, from the file's index: reading 16 Mbit/s of picture twice over
// to time it would cost more than the mix.
Result<double> video_seconds(const std::filesystem::path& file) {
  const auto seconds = MORVIX_TRY(media::indexed_video_seconds(file));
  if (!seconds) return fail(std::string(msg::kMixNoVideo));
  return *seconds;
}

constexpr double kVideoTolerance = 0.1;

// The finishing deletes the video-only file after a good mix: make sure the mix kept its video.
Status check_whole_video(const std::filesystem::path& output, std::optional<double> want) {
  const double got =
      MORVIX_TRY_CTX(video_seconds(output), fill_placeholders(msg::kMixFailed, {msg::kMixNoVideo}));
  if (want && got < *want - kVideoTolerance) {
    return fail(fill_placeholders(msg::kMixFailed,
                                  {fill_placeholders(msg::kMixShortVideo, {fixed3(got), fixed3(*want)})}));
  }
  return {};
}

Result<process::Child> start(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                             process::Stdio in, process::Stdio out) {
  process::SpawnOptions o;
  o.argv.push_back(ffmpeg.string());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.in = in;
  o.out = out;
  o.err = process::Stdio::Pipe;
  return MORVIX_TRY_CTX(process::Child::spawn(o), std::string(msg::kMixStart));
}

// Hands the mixed graph's raw sound to its encoder. An encoder that has gone stops the handing,
// not the reading: the graph must still reach its end.
void pump(int from, process::Child& to) {
  std::vector<char> buffer(1 << 20);
  bool open = true;
  while (true) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (open && !to.write_all(std::string_view(buffer.data(), static_cast<size_t>(n)))) open = false;
  }
  to.close_stdin();
}

Status ended_well(process::Child& child) {
  auto status = child.wait();
  if (!status) return fail(fill_placeholders(msg::kMixFailed, {status.error().message()}));
  if (!status->success())
    return fail(fill_placeholders(msg::kMixFailed, {trim_unicode(child.stderr_text())}));
  return {};
}

// The plan's processes: the graph and its encoder joined by a pipe, the microphone's encoder beside
// them, then the mux. The encoded streams go whatever the outcome.
Status run_plan(const std::filesystem::path& ffmpeg, const MixPlan& plan) {
  struct Streams {
    const MixPlan& plan;
    ~Streams() {
      if (!plan.mixed_stream.empty()) remove_quietly(plan.mixed_stream);
      if (!plan.mic_stream.empty()) remove_quietly(plan.mic_stream);
    }
  } streams{plan};
  std::optional<process::Child> graph, encoder, mic;
  if (!plan.mixed_graph.empty()) {
    graph = MORVIX_TRY(start(ffmpeg, plan.mixed_graph, process::Stdio::Null, process::Stdio::Pipe));
    encoder = MORVIX_TRY(start(ffmpeg, plan.mixed_encoder, process::Stdio::Pipe, process::Stdio::Null));
    (void)process::enlarge_pipe(graph->stdout_fd());
  }
  if (!plan.mic_encoder.empty())
    mic = MORVIX_TRY(start(ffmpeg, plan.mic_encoder, process::Stdio::Null, process::Stdio::Null));
  if (graph) pump(graph->stdout_fd(), *encoder);
  // The graph's words first: its encoder, given no sound, would only say that it had none. (The
  // graph never loses its reader: the handing above reads it to its end.)
  Status outcome;
  for (auto* child : {&graph, &encoder, &mic}) {
    if (!*child) continue;
    auto st = ended_well(**child);
    if (outcome && !st) outcome = std::move(st);
  }
  MORVIX_TRY(std::move(outcome));
  return media::run_ffmpeg_step(ffmpeg, plan.mux, msg::kMixStart, msg::kMixFailed);
}

}  // namespace

std::optional<double> mix_length(const std::filesystem::path& ffmpeg, const std::filesystem::path& video,
                                 std::optional<double>& indexed) {
  auto want = video_seconds(video);
  indexed = want ? std::optional(*want) : std::nullopt;
  const std::optional<double> length = want ? std::optional(*want) : media::container_seconds(ffmpeg, video);
  if (length && *length > 0 && std::isfinite(*length)) return length;
  return std::nullopt;
}

Status mux_streams(const std::filesystem::path& ffmpeg, const std::vector<std::string>& mux,
                   const std::filesystem::path& output, std::optional<double> indexed) {
  MORVIX_TRY(media::run_ffmpeg_step(ffmpeg, mux, msg::kMixStart, msg::kMixFailed));
  return check_whole_video(output, indexed);
}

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
  std::optional<double> want;
  if (const auto length = mix_length(ffmpeg, video, want)) {
    const MixPlan plan = mix_plan(system, mic, video, output, *length);
    MORVIX_TRY(run_plan(ffmpeg, plan));
    return check_whole_video(output, want);
  }
  // Without a length only the video can end the endless sound: one run, cut by -shortest.
  const std::optional<double> length = want ? want : media::container_seconds(ffmpeg, video);
  MORVIX_TRY(media::run_ffmpeg_step(ffmpeg, mix_args(system, mic, video, output, length), msg::kMixStart,
                                    msg::kMixFailed));
  return check_whole_video(output, want);
}

}  // namespace morvix::audio
