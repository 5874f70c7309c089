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

std::string sliced_audio_graph(std::span<const timeline::EditSlice> slices, uint64_t streams,
                               double seconds) {
  const uint64_t n = slices.size();
  std::string g;
  for (uint64_t j = 0; j < streams; ++j) {
    g += "[1:a:" + dec(j) + "]asplit=" + dec(n);
    for (uint64_t i = 0; i < n; ++i) g += "[ia" + dec(j) + "_" + dec(i) + "]";
    g += ";";
  }
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < streams; ++j) {
      g += "[ia" + dec(j) + "_" + dec(i) + "]atrim=start=" + fixed_decimals(slices[i].start, 6) +
           ":end=" + fixed_decimals(slices[i].end, 6) + ",asetpts=N/SR/TB" + atempo_chain(slices[i].speed) +
           "[sg" + dec(j) + "_" + dec(i) + "];";
    }
  }
  for (uint64_t j = 0; j < streams; ++j) {
    for (uint64_t i = 0; i < n; ++i) g += "[sg" + dec(j) + "_" + dec(i) + "]";
    g += "concat=n=" + dec(n) + ":v=0:a=1," + silence_to(seconds) + "[a" + dec(j) + "];";
  }
  if (!g.empty()) g.pop_back();
  return g;
}

namespace {
// "-t" as an output option: every stream ends with the picture.
std::vector<std::string> picture_length(double seconds) { return {"-t", fixed_decimals(seconds, 6)}; }
}  // namespace

std::string silence_to(double seconds) { return "apad=whole_dur=" + fixed_decimals(seconds, 6); }

namespace {
// The silent render and the take, each read as QuickTime/MP4 whatever its contents claim.
std::vector<std::string> render_and_take_inputs(const std::filesystem::path& render,
                                                const std::filesystem::path& source) {
  return {"-y",
          "-v",
          "error",
          "-f",
          "mov",
          "-i",
          media::ffmpeg_path_arg(render),
          "-f",
          "mov",
          "-i",
          media::ffmpeg_path_arg(source)};
}
}  // namespace

std::vector<std::string> passthrough_audio_argv(const std::filesystem::path& render,
                                                const std::filesystem::path& source,
                                                const std::filesystem::path& output, std::string_view codec,
                                                double seconds) {
  std::vector<std::string> v = render_and_take_inputs(render, source);
  v.insert(v.end(), {"-map", "0:v:0", "-map", "1:a?", "-c:v", "copy"});
  if (codec == "copy") {
    // Copied sound that ends early leaves the rest of the picture silent; longer sound is cut.
    v.insert(v.end(), {"-c:a", "copy"});
  } else {
    v.insert(v.end(), {"-c:a", std::string(codec), "-ar", "48000", "-ac", "2", "-af", silence_to(seconds)});
  }
  for (auto& a : picture_length(seconds)) v.push_back(std::move(a));
  v.insert(v.end(), {"-movflags", "+faststart", media::ffmpeg_path_arg(output)});
  return v;
}

std::vector<std::string> sliced_audio_argv(const std::filesystem::path& render,
                                           const std::filesystem::path& source,
                                           const std::filesystem::path& output, const std::string& graph,
                                           uint64_t streams, std::string_view codec, double seconds) {
  std::vector<std::string> v = render_and_take_inputs(render, source);
  v.insert(v.end(), {"-filter_complex", graph, "-map", "0:v:0"});
  for (uint64_t j = 0; j < streams; ++j) v.insert(v.end(), {"-map", "[a" + dec(j) + "]"});
  v.insert(v.end(), {"-c:v", "copy"});
  if (codec == "pcm_s16le") {
    v.insert(v.end(), {"-c:a", "pcm_s16le", "-ar", "48000", "-ac", "2"});
  } else {
    v.insert(v.end(), {"-c:a", "aac", "-b:a", "192k"});
  }
  for (auto& a : picture_length(seconds)) v.push_back(std::move(a));
  v.insert(v.end(), {"-movflags", "+faststart", media::ffmpeg_path_arg(output)});
  return v;
}

Status mux_audio_passthrough(const std::filesystem::path& ffmpeg, const std::filesystem::path& render,
                             const std::filesystem::path& source, const std::filesystem::path& output,
                             std::string_view codec, double seconds) {
  return media::run_ffmpeg_step(ffmpeg, passthrough_audio_argv(render, source, output, codec, seconds),
                                render_msg::kPassthroughStart, render_msg::kPassthroughFailed);
}

Status mux_sliced_audio(const std::filesystem::path& ffmpeg, const std::filesystem::path& render,
                        const std::filesystem::path& source, const std::filesystem::path& output,
                        std::span<const timeline::EditSlice> slices, std::string_view codec, double seconds) {
  const std::vector<timeline::EditSlice> usable = usable_audio_slices(slices);
  if (usable.empty()) return mux_audio_passthrough(ffmpeg, render, source, output, "copy", seconds);
  const uint64_t k = media::count_audio_streams(ffmpeg, source);
  if (k == 0) return media::remux_copy(ffmpeg, render, output);
  return media::run_ffmpeg_step(
      ffmpeg,
      sliced_audio_argv(render, source, output, sliced_audio_graph(usable, k, seconds), k, codec, seconds),
      render_msg::kSlicedStart, render_msg::kSlicedFailed);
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
