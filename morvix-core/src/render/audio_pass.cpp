// The finishing passes after the picture render: sound beside the video, and the GIF conversion.

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/media/ffmpeg_args.h"
#include "morvix/media/probe.h"
#include "morvix/media/remux.h"
#include "morvix/media/run.h"
#include "morvix/process.h"
#include "morvix/render/export.h"

namespace morvix::render {

namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

bool cancelled(const std::shared_ptr<std::atomic<bool>>& cancel) {
  return cancel && cancel->load(std::memory_order_acquire);
}

}  // namespace

std::string atempo_chain(double speed) {
  double c = std::min(std::max(speed, 0.25), 4.0);
  // A speed that is not a number would loop for ever below: it plays at normal speed.
  if (std::isnan(c) || std::abs(c - 1.0) < 1e-6) return "";
  std::string out;
  while (c > 2.000000001) {
    out += ",atempo=2.0";
    c /= 2.0;
  }
  while (c < 0.499999999) {
    out += ",atempo=0.5";
    c *= 2.0;
  }
  out += ",atempo=" + fixed_decimals(c, 4);
  return out;
}

std::vector<timeline::EditSlice> usable_audio_slices(std::span<const timeline::EditSlice> slices) {
  std::vector<timeline::EditSlice> out;
  for (const auto& s : slices) {
    // A speed of 0 or below plays at the slowest speed, as the picture does; not-a-number has none.
    if (s.end - s.start > 0.001 && !std::isnan(s.speed)) out.push_back(s);
  }
  return out;
}

std::string silence_to(double seconds) { return "apad=whole_dur=" + fixed_decimals(seconds, 6); }

namespace {

constexpr uint32_t kTopRate = 192'000;
// The rates a size-targeted delivery steps down through: every track first, then the mix alone.
struct PlanStep {
  bool every_track;
  uint32_t rate;
};
constexpr PlanStep kPlanSteps[] = {{true, 192'000}, {true, 128'000}, {true, 96'000},  {false, 128'000},
                                   {false, 96'000}, {false, 64'000}, {false, 48'000}, {false, 32'000}};
// What the sound may take of the bytes a target leaves after the container's share.
constexpr double kSoundShare = 1.0 / 3.0;
constexpr double kContainerShare = 0.95;

SoundPlan plan_of(const PlanStep& s) {
  return {s.every_track ? std::numeric_limits<uint64_t>::max() : 1, s.rate};
}

}  // namespace

double planned_sound_bytes(const SoundPlan& plan, uint64_t streams, double seconds) {
  const double tracks = static_cast<double>(std::min(plan.tracks, streams));
  return tracks * plan.aac_rate / 8.0 * std::max(seconds, 0.0);
}

SoundPlan sound_plan(std::optional<uint64_t> target, double seconds, uint64_t streams) {
  if (!target) return {std::numeric_limits<uint64_t>::max(), kTopRate};
  const double allowed = static_cast<double>(*target) * kContainerShare * kSoundShare;
  for (const PlanStep& s : kPlanSteps) {
    const SoundPlan plan = plan_of(s);
    if (planned_sound_bytes(plan, streams, seconds) <= allowed) return plan;
  }
  return plan_of(kPlanSteps[std::size(kPlanSteps) - 1]);
}

std::optional<SoundLevel> parse_loudness_summary(std::string_view log) {
  const size_t summary = log.rfind("Summary:");
  if (summary == std::string_view::npos) return std::nullopt;
  auto number_after = [&](std::string_view heading, std::string_view label) -> std::optional<double> {
    const size_t h = log.find(heading, summary);
    if (h == std::string_view::npos) return std::nullopt;
    const size_t l = log.find(label, h + heading.size());
    if (l == std::string_view::npos) return std::nullopt;
    size_t at = l + label.size();
    while (at < log.size() && log[at] == ' ') ++at;
    double v = 0.0;
    const auto r = std::from_chars(log.data() + at, log.data() + log.size(), v);
    if (r.ec != std::errc()) {
      // "-inf" where nothing was ever heard.
      if (log.substr(at).starts_with("-inf")) return -std::numeric_limits<double>::infinity();
      return std::nullopt;
    }
    return v;
  };
  const auto integrated = number_after("Integrated loudness:", "I:");
  const auto peak = number_after("True peak:", "Peak:");
  if (!integrated || !peak) return std::nullopt;
  return SoundLevel{*integrated, *peak};
}

std::string sound_graph(std::span<const timeline::EditSlice> slices, uint64_t stream, double seconds,
                        std::string_view chain) {
  const std::string in = "[0:a:" + dec(stream) + "]";
  const std::string tail = std::string(chain) + "," + silence_to(seconds) + "[a]";
  if (slices.empty()) return in + tail;
  const uint64_t n = slices.size();
  std::string g = in + "asplit=" + dec(n);
  for (uint64_t i = 0; i < n; ++i) g += "[i" + dec(i) + "]";
  g += ";";
  for (uint64_t i = 0; i < n; ++i) {
    g += "[i" + dec(i) + "]atrim=start=" + fixed_decimals(slices[i].start, 6) +
         ":end=" + fixed_decimals(slices[i].end, 6) + ",asetpts=N/SR/TB" + atempo_chain(slices[i].speed) +
         "[s" + dec(i) + "];";
  }
  for (uint64_t i = 0; i < n; ++i) g += "[s" + dec(i) + "]";
  return g + "concat=n=" + dec(n) + ":v=0:a=1," + tail;
}

namespace {

std::string layout_chain(uint32_t channels) {
  return std::string("aresample=48000,aformat=channel_layouts=") + (channels == 1 ? "mono" : "stereo");
}

// The ebur128 reading of what comes out of the graph, on the same channels as the delivery.
constexpr std::string_view kMeasure = "ebur128=peak=true:framelog=verbose";

// alimiter's range of limits, in dB.
constexpr double kLowestCeiling = -24.0;

}  // namespace

std::string level_chain(double gain_db, double ceiling_db, uint32_t channels) {
  const double ceiling = std::clamp(ceiling_db, kLowestCeiling, 0.0);
  return layout_chain(channels) + ",volume=" + fixed_decimals(gain_db, 2) +
         "dB,aresample=192000,alimiter=limit=" + fixed_decimals(std::pow(10.0, ceiling / 20.0), 6) +
         ":level=0:latency=1,aresample=48000";
}

std::vector<std::string> measure_argv(const std::filesystem::path& media,
                                      const std::optional<std::string>& graph, double seconds) {
  // The summary is written at the "info" level; -nostats keeps the progress lines out of it.
  std::vector<std::string> v = {"-nostdin", "-nostats", "-v", "info",
                                "-f",       "mov",      "-i", media::ffmpeg_path_arg(media)};
  if (graph) {
    v.insert(v.end(), {"-filter_complex", *graph, "-map", "[a]"});
  } else {
    v.insert(v.end(), {"-map", "0:a:0", "-af", std::string(kMeasure)});
  }
  v.insert(v.end(), {"-t", fixed_decimals(seconds, 6), "-f", "null", "-"});
  return v;
}

std::vector<std::string> track_argv(const std::filesystem::path& source, const std::string& graph,
                                    std::string_view codec, const SoundPlan& plan, double seconds,
                                    const std::filesystem::path& track) {
  std::vector<std::string> v = {
      "-nostdin",        "-y",  "-v",   "error", "-f", "mov", "-i", media::ffmpeg_path_arg(source),
      "-filter_complex", graph, "-map", "[a]"};
  if (codec == "pcm_s16le") {
    v.insert(v.end(), {"-c:a", "pcm_s16le"});
  } else {
    v.insert(v.end(), {"-c:a", "aac", "-b:a", dec(plan.aac_rate)});
  }
  v.insert(v.end(), {"-t", fixed_decimals(seconds, 6), "-f", "mov", media::ffmpeg_path_arg(track)});
  return v;
}

std::vector<std::string> sound_mux_argv(const std::filesystem::path& render,
                                        std::span<const std::filesystem::path> tracks,
                                        const std::filesystem::path& output, double seconds) {
  std::vector<std::string> v = {"-nostdin", "-y",  "-v", "error",
                                "-f",       "mov", "-i", media::ffmpeg_path_arg(render)};
  for (const auto& t : tracks) v.insert(v.end(), {"-f", "mov", "-i", media::ffmpeg_path_arg(t)});
  v.insert(v.end(), {"-map", "0:v:0"});
  for (size_t j = 0; j < tracks.size(); ++j) v.insert(v.end(), {"-map", dec(j + 1) + ":a:0"});
  v.insert(v.end(), {"-c", "copy"});
  // A player that honours the flags plays the default track alone: the mix, never the microphone
  // on top of it.
  for (size_t j = 0; j < tracks.size(); ++j)
    v.insert(v.end(), {"-disposition:a:" + dec(j), j == 0 ? "default" : "0"});
  v.insert(v.end(),
           {"-t", fixed_decimals(seconds, 6), "-movflags", "+faststart", media::ffmpeg_path_arg(output)});
  return v;
}

std::filesystem::path sound_track_path(const std::filesystem::path& output, uint64_t n) {
  return side_file(output, ".sound" + dec(n) + ".mov");
}

namespace {

struct StepWords {
  std::string_view cannot_start, failed;
};

Result<SoundLevel> measure(const std::filesystem::path& ffmpeg, std::vector<std::string> argv,
                           const StepWords& words) {
  auto out = MORVIX_TRY_CTX(media::run_ffmpeg(ffmpeg, std::move(argv)),
                            fill_placeholders(words.cannot_start, {ffmpeg.string()}));
  if (!out.status.success()) {
    // At the "info" level the log begins with the inputs' description: the last line is the fault.
    const std::string_view err = trim_unicode(out.err);
    const size_t line = err.rfind('\n');
    return fail(
        fill_placeholders(words.failed, {line == std::string_view::npos ? err : err.substr(line + 1)}));
  }
  auto level = parse_loudness_summary(out.err);
  if (!level) return fail(fill_placeholders(words.failed, {render_msg::kNoLoudness}));
  return *level;
}

// Removes the track files on every way out.
struct TrackFiles {
  std::vector<std::filesystem::path> paths;
  ~TrackFiles() {
    for (const auto& p : paths) remove_quietly(p);
  }
};

constexpr int kLevelTries = 4;
// Where the encoded track's peak and loudness are aimed, inside the rule's bounds: the summary
// reads to a tenth.
constexpr double kPeakAim = kSoundTruePeak - 0.2;
constexpr double kLoudnessSlack = 0.5;
// The limiter's first ceiling: the encoder's own overshoot comes on top.
constexpr double kFirstCeiling = kSoundTruePeak - 1.0;

// One track levelled into `track`: measured as the graph makes it, encoded, measured as encoded,
// and encoded again with the gain and the ceiling corrected by what the encoding did.
Status level_track(const std::filesystem::path& ffmpeg, const std::filesystem::path& source,
                   std::span<const timeline::EditSlice> slices, uint64_t stream, std::string_view codec,
                   const SoundPlan& plan, double seconds, const std::filesystem::path& track,
                   const StepWords& words) {
  const uint32_t channels = codec == "pcm_s16le" ? 2 : plan.channels();
  const SoundLevel heard = MORVIX_TRY(measure(
      ffmpeg,
      measure_argv(source,
                   sound_graph(slices, stream, seconds, layout_chain(channels) + "," + std::string(kMeasure)),
                   seconds),
      words));
  const bool silent = !(heard.integrated > kSilentBelow);
  double gain = silent ? 0.0 : kSoundLoudness - heard.integrated;
  double ceiling = kFirstCeiling;
  auto encode = [&] {
    return media::run_ffmpeg_step(
        ffmpeg,
        track_argv(source, sound_graph(slices, stream, seconds, level_chain(gain, ceiling, channels)), codec,
                   plan, seconds, track),
        words.cannot_start, words.failed);
  };
  for (int attempt = 0;; ++attempt) {
    MORVIX_TRY(encode());
    const SoundLevel got = MORVIX_TRY(measure(ffmpeg, measure_argv(track, std::nullopt, seconds), words));
    const bool peak_ok = got.true_peak <= kPeakAim + 0.1;
    const bool loud_ok = silent || std::abs(got.integrated - kSoundLoudness) <= kLoudnessSlack;
    if (peak_ok && (loud_ok || attempt + 1 == kLevelTries)) return {};
    if (attempt + 1 == kLevelTries) {
      // The peak is the rule that cannot give: the last try lowers the whole track by what is left.
      gain -= got.true_peak - kPeakAim;
      return encode();
    }
    if (!loud_ok && std::isfinite(got.integrated)) gain += kSoundLoudness - got.integrated;
    if (!peak_ok) ceiling -= got.true_peak - kPeakAim;
  }
}

}  // namespace

Result<uint64_t> mux_sound(const std::filesystem::path& ffmpeg, const std::filesystem::path& render,
                           const std::filesystem::path& source, const std::filesystem::path& output,
                           std::span<const timeline::EditSlice> slices, std::string_view codec,
                           const SoundPlan& plan, double seconds) {
  const std::vector<timeline::EditSlice> usable = usable_audio_slices(slices);
  const StepWords words = usable.empty()
                              ? StepWords{render_msg::kPassthroughStart, render_msg::kPassthroughFailed}
                              : StepWords{render_msg::kSlicedStart, render_msg::kSlicedFailed};
  const uint64_t streams = std::min(media::count_audio_streams(ffmpeg, source), plan.tracks);
  if (streams == 0) {
    MORVIX_TRY(media::remux_copy(ffmpeg, render, output));
    return uint64_t{0};
  }
  TrackFiles tracks;
  uint64_t bytes = 0;
  for (uint64_t j = 0; j < streams; ++j) {
    tracks.paths.push_back(sound_track_path(output, j));
    MORVIX_TRY(level_track(ffmpeg, source, usable, j, codec, plan, seconds, tracks.paths.back(), words));
    std::error_code ec;
    bytes += std::filesystem::file_size(tracks.paths.back(), ec);
  }
  MORVIX_TRY(media::run_ffmpeg_step(ffmpeg, sound_mux_argv(render, tracks.paths, output, seconds),
                                    words.cannot_start, words.failed));
  return bytes;
}

namespace {

uint32_t even_of(double v) {
  double r = round_half_away(v);
  if (!(r >= 0)) r = 0;  // negative or not a number
  if (r > 4294967295.0) r = 4294967295.0;
  const auto u = static_cast<uint32_t>(r);
  return u < 3 ? 2 : (u & ~1u);
}

}  // namespace

std::pair<uint32_t, uint32_t> gif_size(uint32_t W, uint32_t H) {
  if (W >= H) {
    const uint32_t gw = W < 960 ? (W & ~1u) : 960;
    const double w = W == 0 ? 1.0 : static_cast<double>(W);
    return {gw, even_of(static_cast<double>(gw) * H / w)};
  }
  const uint32_t gh = H < 960 ? (H & ~1u) : 960;
  return {even_of(static_cast<double>(gh) * W / H), gh};
}

std::string gif_scale_filter(uint32_t gw, uint32_t gh) {
  return "fps=15,scale=" + dec(gw) + ":" + dec(gh) + ":flags=lanczos";
}

namespace {

// The palette of a GIF's pictures. ffmpeg's palettegen counts, in "diff" mode, a picture's colours
// where the next picture differs from it, so the last picture's new colours never reach the
// palette and it is dithered from colours it does not have. A flat picture after the last (a
// colour no screen is likely to show at every pixel) makes it count; the added picture's own
// colours are never counted, and the pictures of the GIF are the other branch's.
constexpr const char* kPaletteGraph =
    "tpad=stop=1:stop_mode=add:color=0x01FE03,palettegen=max_colors=200:stats_mode=diff";

}  // namespace

std::vector<std::string> palette_argv(const std::filesystem::path& video, const std::string& scale,
                                      const std::filesystem::path& palette) {
  return {"-y",
          "-v",
          "error",
          "-i",
          media::ffmpeg_path_arg(video),
          "-vf",
          scale + "," + kPaletteGraph,
          media::ffmpeg_path_arg(palette)};
}

std::vector<std::string> gif_argv(const std::filesystem::path& video, const std::filesystem::path& palette,
                                  const std::string& scale, const std::filesystem::path& output) {
  return {"-y",
          "-v",
          "error",
          "-i",
          media::ffmpeg_path_arg(video),
          "-i",
          media::ffmpeg_path_arg(palette),
          "-lavfi",
          scale + " [x]; [x][1:v] paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle",
          media::ffmpeg_path_arg(output)};
}

std::filesystem::path render_palette_path(const std::filesystem::path& render) {
  return side_file(render, ".palette.png");
}

std::vector<std::string> gif_render_argv(uint32_t W, uint32_t H, uint32_t fps,
                                         const std::optional<std::string>& filter, const std::string& scale,
                                         const std::filesystem::path& palette,
                                         const std::filesystem::path& pictures) {
  std::string graph = "[0:v]";
  if (filter) graph += *filter + ",";
  // The pictures' square pixels are said by the frames themselves: given to libx264 as a setting
  // instead, frames without it make ffmpeg reconfigure the encoder at every frame, and the pictures
  // after the first are then no longer kept exactly.
  graph += scale + ",split [s][k]; [s] " + kPaletteGraph + " [p]; [k] setsar=1 [g]";
  std::vector<std::string> argv = {"-y",         "-v",          "error",
                                   "-f",         "rawvideo",    "-pixel_format",
                                   "yuv420p",    "-video_size", dec(W) + "x" + dec(H),
                                   "-framerate", dec(fps)};
  argv.insert(argv.end(), media::colour_tag_args().begin(), media::colour_tag_args().end());
  argv.insert(argv.end(), {"-i",
                           "-",
                           "-filter_complex",
                           graph,
                           "-map",
                           "[p]",
                           media::ffmpeg_path_arg(palette),
                           "-map",
                           "[g]",
                           "-c:v",
                           "libx264rgb",
                           "-preset",
                           "ultrafast",
                           "-qp",
                           "0",
                           "-pix_fmt",
                           "bgr0",
                           "-f",
                           "mp4",
                           media::ffmpeg_path_arg(pictures)});
  return argv;
}

Status encode_gif(const std::filesystem::path& ffmpeg, const std::filesystem::path& video,
                  const std::filesystem::path& output, uint32_t W, uint32_t H,
                  const std::shared_ptr<std::atomic<bool>>& cancel) {
  const auto [gw, gh] = gif_size(W, H);
  const std::string scale = gif_scale_filter(gw, gh);
  std::error_code ec;
  // The render's own palette, made from its pictures as they were written.
  const std::filesystem::path made = render_palette_path(video);
  const bool have_palette = std::filesystem::is_regular_file(made, ec);
  const std::filesystem::path palette = have_palette ? made : side_file(output, ".palette.png");
  if (cancelled(cancel)) {
    if (have_palette) std::filesystem::remove(made, ec);
    return fail(std::string(render_msg::kGifCancelled));
  }
  if (!have_palette)
    MORVIX_TRY(media::run_ffmpeg_step(ffmpeg, palette_argv(video, scale, palette), render_msg::kPaletteStart,
                                      render_msg::kPaletteFailed));
  if (cancelled(cancel)) {
    std::filesystem::remove(palette, ec);
    return fail(std::string(render_msg::kGifCancelled));
  }
  Status st = media::run_ffmpeg_step(ffmpeg, gif_argv(video, palette, scale, output), render_msg::kGifStart,
                                     render_msg::kGifFailed);
  std::filesystem::remove(palette, ec);
  if (!st) {
    std::filesystem::remove(output, ec);
    return st;
  }
  return {};
}

}  // namespace morvix::render
