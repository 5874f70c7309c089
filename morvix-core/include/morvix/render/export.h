// The export renderer and its finishing passes: one take in, one composited video out.
//
// render_export decodes the screen video (and the camera video) with the decoders of decode.h,
// composes every output frame on the CPU with the passes of layout.h, pixels.h and overlay.h, and
// pipes the frames into the encoder of media/encoder.h (a GIF's into the GIF's first pass). The
// sound is added afterwards by one of the two sound passes; a GIF export runs encode_gif over the
// silent render.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvix/error.h"
#include "morvix/media/encoder.h"
#include "morvix/messages.h"
#include "morvix/render/decode.h"
#include "morvix/render/layout.h"
#include "morvix/render/pixels.h"
#include "morvix/timeline/camera_meta.h"
#include "morvix/timeline/edit_slice.h"
#include "morvix/timeline/look.h"
#include "morvix/timeline/preview.h"

namespace morvix::render {

namespace render_msg {
inline constexpr std::string_view kReadEvents = "读取事件文件失败：{}";
inline constexpr std::string_view kParseEvents = "解析事件文件失败";
inline constexpr std::string_view kBadFrame = "事件文件里的画面尺寸无效：{}x{}";
inline constexpr std::string_view kDecoderStart = "启动解码器失败：{}";
inline constexpr std::string_view kCameraDecoderStart = "启动摄像头解码器失败：{}";
inline constexpr std::string_view kDecodeRead = "解码读帧失败：{}";
inline constexpr std::string_view kCameraDecodeRead = "摄像头解码读帧失败：{}";
inline constexpr std::string_view kCancelled = "渲染已取消";
inline constexpr std::string_view kBurnMissing = "警告：字幕文件不存在，跳过烧录：{}";
inline constexpr std::string_view kAudioFailed = "警告：音轨处理失败（{}），成片没有声音";
inline constexpr std::string_view kMoveFailed = "移动成片失败：{}";
inline constexpr std::string_view kCameraSize = "警告：摄像头画面尺寸无效：{}x{}，不画摄像头";
inline constexpr std::string_view kNoPicture = "源视频没有可读的画面：{}";
inline constexpr std::string_view kPastTheEnd = "所选片段都在视频结尾（{} 秒）之后，没有画面可导出";
inline constexpr std::string_view kFrameMismatch = "事件文件里的画面尺寸 {}x{} 与视频的 {}x{} 不符";
inline constexpr std::string_view kFrameTooLarge = "事件文件里的画面尺寸过大：{}x{}";

inline constexpr std::string_view kPassthroughStart = "音轨透传失败：无法启动 ffmpeg";
inline constexpr std::string_view kPassthroughFailed = "音轨透传失败：{}";
inline constexpr std::string_view kSlicedStart = "切片音轨合成失败：无法启动 ffmpeg";
inline constexpr std::string_view kSlicedFailed = "切片音轨合成失败：{}";
inline constexpr std::string_view kNoLoudness = "ffmpeg 没有给出响度读数";
inline constexpr std::string_view kPaletteStart = "GIF 调色板生成失败：无法启动 ffmpeg";
inline constexpr std::string_view kPaletteFailed = "GIF 调色板生成失败：{}";
inline constexpr std::string_view kGifStart = "GIF 编码失败：无法启动 ffmpeg";
inline constexpr std::string_view kGifFailed = "GIF 编码失败：{}";
inline constexpr std::string_view kGifCancelled = msg::kCancelled;
}  // namespace render_msg

// The largest source side the renderer takes; larger than any screen made.
inline constexpr uint32_t kMaxSourceSide = 16384;

struct RenderCamera {
  std::filesystem::path path;  // the take's capture.camera.mp4
  timeline::CameraMeta meta;
  CamLayout layout = CamLayout::overlay;
};

// The editor's canvas is the export's default one, so both are stated once (in timeline/preview.h).
inline constexpr Rgb canvas_rgb(std::array<uint32_t, 3> c) {
  return {static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[2])};
}

struct RenderConfig {
  std::filesystem::path ffmpeg = "ffmpeg";
  std::vector<timeline::EditSlice> slices;  // as the page sent them; may be empty
  std::optional<std::filesystem::path> burn_ass;
  std::optional<RenderCamera> camera;
  double padding = timeline::kPreviewPadding;
  double radius = timeline::kPreviewRadius;
  double shadow_blur = 34.0;
  double shadow_offset = 14.0;
  uint32_t canvas_w = timeline::kPreviewCanvasW;
  uint32_t canvas_h = timeline::kPreviewCanvasH;
  float shadow_opacity = 0.3f;
  Rgb bg_top = canvas_rgb(timeline::kPreviewBgTop);
  Rgb bg_bottom = canvas_rgb(timeline::kPreviewBgBottom);
  // The caller's estimate, passed to `progress` where the slices do not say how many frames the
  // render writes (a take without cursor samples whose video gives no length).
  uint64_t total_frames = 0;
  // Called from the encoder's feeding thread as frames reach the encoder, with the frames this
  // render will write as the total.
  std::function<void(uint64_t done, uint64_t total)> progress;
  // Sees each composed frame (BGRA, W x H, rows top to bottom) before the encoder, with the source
  // time it shows. For tools that hold the export against the preview; unset in the product.
  std::function<void(uint64_t index, double t_src, std::span<const uint8_t> bgra, uint32_t W, uint32_t H)>
      frame_tap;
  // Sees each frame as the encoder gets it where that is I420 (W x H x 3/2 bytes) or ProRes's 10-bit
  // 4:2:2 (W x H x 4 bytes), before the encoder.
  // Unlike frame_tap it leaves the compositing as the product runs it: a frame tap needs the whole
  // BGRA frame, which an I420 source otherwise makes only in part. For benchmarks and tests.
  std::function<void(uint64_t index, std::span<const uint8_t> i420)> i420_tap;
  std::shared_ptr<std::atomic<bool>> cancel;
  uint32_t fps = 60;
  uint32_t bitrate = 16'000'000;
  // The size the delivered file should stay under, in bytes: the encoder's peak rate is held to
  // what the picture's length and its sound leave of it.
  std::optional<uint64_t> size_target;
  bool no_zoom = false;
  bool draw_cursor = true;
  bool linear_filter = false;
  bool with_audio = true;
  // A GIF's render: only the pictures its 15 fps shows are composed, and they go to the GIF's first
  // pass (gif_render_argv) for a GIF of canvas_w x canvas_h, which leaves the palette beside the
  // render's file (render_palette_path) and the pictures in it scaled to the GIF's size and kept
  // exactly, so the second pass makes the GIF a 60 fps canvas-size render would have given.
  bool gif_frames = false;
  // The platform's H.264 encoder unless set (ProRes for a .mov delivery).
  media::EncoderKind encoder = media::default_h264_encoder();
};

struct RenderStats {
  uint64_t frames = 0;
  double seconds = 0.0;
  // What the delivered sound takes of the file (a size target's fitting keeps it as it is).
  uint64_t sound_bytes = 0;
  uint64_t click_groups = 0;
  uint64_t keyframes = 0;
  double elapsed = 0.0;
  uint32_t width = 0;
  uint32_t height = 0;
  // Seconds the compositing thread spent waiting for decoded frames, composing, and waiting for
  // the encoder to take frames (which of the three holds the export back).
  double wait_decoder = 0.0;
  double compose = 0.0;
  double wait_encoder = 0.0;
};

// The shadow's darkening for the inspector's shadow slider. The preview draws the shadow at
// 2 x slider of the strength it has before the slider is moved, which is the renderer's 0.3, so
// the renderer darkens by 0.6 x slider; without a slider value it keeps 0.3.
float look_shadow_opacity(const timeline::Look& look);
// The look's padding, corner radius and shadow, in the renderer's terms, for any preset.
void apply_look(RenderConfig& config, const timeline::Look& look);

// The silent file the encoder writes next to `output`: .render.mov for ProRes, .render.mp4 otherwise.
std::filesystem::path render_file_path(const std::filesystem::path& output, media::EncoderKind encoder);
// The encoder's extra filter for a burn-in file, by its bare name (the encoder runs in its folder).
std::string burn_filter(const std::filesystem::path& ass);

// Renders `source` with its events document into `output`. Runs on the calling thread.
Result<RenderStats> render_export(const std::filesystem::path& source, const std::filesystem::path& events,
                                  const std::filesystem::path& output, const RenderConfig& config);

// ---- sound passes ----

// Every delivered sound track is levelled to this integrated loudness (LUFS) and held at or below
// this true peak (dBTP), as measured on the delivered file: players and upload sites level to about
// this, and a peak above it clips once a player or a site encodes the sound again.
inline constexpr double kSoundLoudness = -14.0;
inline constexpr double kSoundTruePeak = -1.0;
// A track whose loudness is below this is silence or room noise: raising it to the level of speech
// would only make the noise loud, so it keeps its own level.
inline constexpr double kSilentBelow = -50.0;

// ",atempo=..." links that play a slice's sound at `speed` (clamped to 0.25 ... 4); empty at 1.
std::string atempo_chain(double speed);
// The slices the sound pass uses: end - start > 0.001 and a speed that is a number (0 and below
// play at the slowest speed, as in the picture), in the order given.
std::vector<timeline::EditSlice> usable_audio_slices(std::span<const timeline::EditSlice> slices);
// The filter that pads a sound stream with silence to `seconds`.
std::string silence_to(double seconds);

// Which of the take's sound tracks a delivery carries, and how they are encoded. The first track is
// the mix; the others (the microphone alone) follow it, never marked to play by default.
struct SoundPlan {
  uint64_t tracks = std::numeric_limits<uint64_t>::max();  // at most this many, the mix first
  uint32_t aac_rate = 192'000;                             // bits per second of each AAC track
  // Below 64 kbit/s stereo AAC falls apart; one channel keeps speech clear.
  uint32_t channels() const { return aac_rate < 64'000 ? 1 : 2; }
  bool operator==(const SoundPlan&) const = default;
};
// The AAC sound of a delivery that must stay under `target` bytes over `seconds`, from `streams`
// tracks of the take: all of them at 192 kbit/s while the sound takes at most a third of the
// budget, else lower rates, and past those the mix alone (down to 32 kbit/s). Without a target
// every track at 192 kbit/s.
SoundPlan sound_plan(std::optional<uint64_t> target, double seconds, uint64_t streams);
// The bytes the plan's sound takes over `seconds` with `streams` tracks in the take.
double planned_sound_bytes(const SoundPlan& plan, uint64_t streams, double seconds);

struct SoundLevel {
  double integrated = 0.0;  // LUFS
  double true_peak = 0.0;   // dBTP
};
// The integrated loudness and the true peak of the last ebur128 summary in ffmpeg's log `log`.
std::optional<SoundLevel> parse_loudness_summary(std::string_view log);

// The graph from the take's sound stream `stream` (input 0) to [a]: cut into `slices` (already
// usable ones; none: the whole stream) at their speeds, through `chain`, padded to `seconds`.
std::string sound_graph(std::span<const timeline::EditSlice> slices, uint64_t stream, double seconds,
                        std::string_view chain);
// The chain that raises or lowers the sound by `gain_db` and holds its peaks, looked at four times
// finer than the samples (where the true peak lies), at `ceiling_db`, as `channels` channels.
std::string level_chain(double gain_db, double ceiling_db, uint32_t channels);
// ffmpeg's arguments that measure `graph` over `source` (its sound as [a]), or with no graph the
// first sound stream of `media` as it is.
std::vector<std::string> measure_argv(const std::filesystem::path& media,
                                      const std::optional<std::string>& graph, double seconds);
// Encodes `graph` of `source` into the track file `track` ("pcm_s16le" or AAC by `plan`).
std::vector<std::string> track_argv(const std::filesystem::path& source, const std::string& graph,
                                    std::string_view codec, const SoundPlan& plan, double seconds,
                                    const std::filesystem::path& track);
// Joins the silent render and the track files into `output`: the first track the one default.
std::vector<std::string> sound_mux_argv(const std::filesystem::path& render,
                                        std::span<const std::filesystem::path> tracks,
                                        const std::filesystem::path& output, double seconds);
// Where the levelled track n of `output` is made before it joins the picture.
std::filesystem::path sound_track_path(const std::filesystem::path& output, uint64_t n);

// The take's sound beside the rendered video: cut into the slices at their speeds (none, or none
// usable: the whole sound), each track levelled and encoded by `codec` ("aac" or "pcm_s16le")
// and `plan`, and checked on the encoded track. Gives the bytes the sound takes.
Result<uint64_t> mux_sound(const std::filesystem::path& ffmpeg, const std::filesystem::path& render,
                           const std::filesystem::path& source, const std::filesystem::path& output,
                           std::span<const timeline::EditSlice> slices, std::string_view codec,
                           const SoundPlan& plan, double seconds);

// ---- GIF ----

// The GIF picture size for a canvas of W x H: at most 960 on the longer side, both even.
std::pair<uint32_t, uint32_t> gif_size(uint32_t W, uint32_t H);
std::string gif_scale_filter(uint32_t gw, uint32_t gh);
std::vector<std::string> palette_argv(const std::filesystem::path& video, const std::string& scale,
                                      const std::filesystem::path& palette);
std::vector<std::string> gif_argv(const std::filesystem::path& video, const std::filesystem::path& palette,
                                  const std::string& scale, const std::filesystem::path& output);

// The palette a GIF's render (RenderConfig::gif_frames) leaves beside its file `render`: the first
// palette pass run on the render's own pictures while they were made (gif_render_argv), so the
// pass need not read the file again. Only a render that succeeded leaves it, and every render removes an
// older one.
std::filesystem::path render_palette_path(const std::filesystem::path& render);
// A GIF's render ends in its first palette pass (after the program): ffmpeg reading the render's
// raw I420 pictures of W x H at `fps` from its standard input, with the colour tags the render's
// MP4 would carry, runs `filter` (a burn-in) and then `scale` once for both the palette, written to
// `palette`, and the pictures, kept exactly at the GIF's size (RGB H.264 at quantiser 0) in the MP4
// `pictures`: the second pass reads them as its own scale would have made them, so the GIF is
// the one the two passes make of a lossless canvas-size render.
std::vector<std::string> gif_render_argv(uint32_t W, uint32_t H, uint32_t fps,
                                         const std::optional<std::string>& filter, const std::string& scale,
                                         const std::filesystem::path& palette,
                                         const std::filesystem::path& pictures);

// Turns the intermediate MP4 of a GIF export into `output` with a 200-colour palette; the first
// pass is skipped where the render left its palette (render_palette_path), which goes afterwards.
Status encode_gif(const std::filesystem::path& ffmpeg, const std::filesystem::path& video,
                  const std::filesystem::path& output, uint32_t W, uint32_t H,
                  const std::shared_ptr<std::atomic<bool>>& cancel);

}  // namespace morvix::render
