// The export frame loop: decoders in, composed canvas frames out to the encoder.

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "morvix/common.h"
#include "morvix/overlay.h"
#include "morvix/process.h"
#include "morvix/render/export.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/slices.h"
#include "morvix/timeline/zoom.h"

namespace morvix::render {

std::vector<std::string> decoder_argv(const std::filesystem::path& source) {
  std::vector<std::string> v = {"-v", "error"};
  for (auto& a : ffmpeg_input("mov", source)) v.push_back(std::move(a));
  v.insert(v.end(), {"-f", "rawvideo", "-pix_fmt", "bgra", "-"});
  return v;
}

std::filesystem::path render_file_path(const std::filesystem::path& output, capture::EncoderKind encoder) {
  return side_file(output, encoder == capture::EncoderKind::ProResKs ? ".render.mov" : ".render.mp4");
}

std::string burn_filter(const std::filesystem::path& ass) {
  return "ass=filename=" + utf8_lossy(ass.filename().string());
}

namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

void warn(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

// One ffmpeg decoding a video to raw BGRA on its standard output, read one whole frame at a time.
class Decoder {
 public:
  static Result<Decoder> start(const std::filesystem::path& ffmpeg, const std::filesystem::path& video) {
    MORVIX_TRY(check_media_file(video));
    process::SpawnOptions opts;
    opts.argv.push_back(ffmpeg.string());
    for (auto& a : decoder_argv(video)) opts.argv.push_back(std::move(a));
    opts.out = process::Stdio::Pipe;
    opts.err = process::Stdio::Null;
    auto child = process::Child::spawn(opts);
    if (!child) return fail(std::move(child.error()));
    return Decoder(std::move(*child));
  }

  // True for a whole frame in `frame`; false at the end of the stream (a partial last frame included).
  Result<bool> read(std::span<uint8_t> frame) {
    size_t got = 0;
    while (got < frame.size()) {
      const ssize_t n = ::read(child_->stdout_fd(), frame.data() + got, frame.size() - got);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno));
      }
      got += static_cast<size_t>(n);
    }
    return true;
  }

  void stop() {
    if (child_) child_->kill();
  }

 private:
  explicit Decoder(process::Child child) : child_(std::make_unique<process::Child>(std::move(child))) {}
  std::unique_ptr<process::Child> child_;
};

bool is_cancelled(const RenderConfig& c) { return c.cancel && c.cancel->load(std::memory_order_acquire); }

}  // namespace

Result<RenderStats> render_export(const std::filesystem::path& source, const std::filesystem::path& events,
                                  const std::filesystem::path& output, const RenderConfig& config) {
  // ---- preparation ----
  auto bytes = read_file(events);
  if (!bytes) return fail(fill_placeholders(render_msg::kReadEvents, {bytes.error().message()}));
  auto parsed = read_events_doc(*bytes);
  if (!parsed) return fail(std::string(render_msg::kParseEvents), std::move(parsed.error()));
  const EventsDoc& doc = *parsed;
  if (doc.frame.width == 0 || doc.frame.height == 0)
    return fail(fill_placeholders(render_msg::kBadFrame, {dec(doc.frame.width), dec(doc.frame.height)}));
  const uint32_t sw = doc.frame.width & ~1u;
  const uint32_t sh = doc.frame.height & ~1u;
  // A one-pixel-wide recording has no even size left; ffmpeg could not have recorded it either.
  if (sw == 0 || sh == 0)
    return fail(fill_placeholders(render_msg::kBadFrame, {dec(doc.frame.width), dec(doc.frame.height)}));
  // A rate of 0 would make every frame last for ever.
  const uint32_t fps = std::max<uint32_t>(config.fps, 1);
  const double frame_dt = 1.0 / fps;

  const timeline::CameraTrack zoom_track = timeline::CameraTrack::from_clicks(doc);
  const overlay::CursorTrack cursor(doc.samples);
  std::vector<const ClickEvent*> presses;
  for (const auto& c : doc.clicks)
    if (c.down) presses.push_back(&c);

  const double duration =
      doc.samples.empty() ? std::numeric_limits<double>::infinity() : doc.samples.back().t + 0.5;
  const std::vector<timeline::MappedSlice> slices = timeline::normalize_slices(config.slices, duration);

  // A camera without a picture size cannot be read frame by frame: the export goes on without it.
  const RenderCamera* camera = config.camera ? &*config.camera : nullptr;
  if (camera && (camera->meta.width == 0 || camera->meta.height == 0)) {
    warn(fill_placeholders(render_msg::kCameraSize, {dec(camera->meta.width), dec(camera->meta.height)}));
    camera = nullptr;
  }

  const CanvasLayout canvas = canvas_layout(config.canvas_w, config.canvas_h, config.padding, sw, sh,
                                            camera ? std::optional<CamLayout>(camera->layout) : std::nullopt);
  const uint32_t W = canvas.W;
  const uint32_t H = canvas.H;
  CamGeom cam;
  if (camera)
    cam =
        build_cam_geom(canvas, camera->meta.width, camera->meta.height, camera->layout, config.linear_filter);

  std::vector<uint8_t> background(size_t{W} * H * 4);
  fill_gradient_rows(background, W, H, config.bg_top, config.bg_bottom);
  std::vector<uint8_t> frame(background.size());
  std::vector<uint8_t> src(size_t{sw} * sh * 4);
  Mask screen_mask;
  std::vector<float> screen_shadow;
  std::vector<uint8_t> screen_layer;
  ScreenTaps taps;
  if (canvas.screen_on) {
    screen_mask = rounded_mask(canvas.rw, canvas.rh, config.radius);
    screen_shadow =
        shadow_map(W, H, canvas.x0, canvas.y0, screen_mask, config.shadow_blur, config.shadow_offset);
    screen_layer.assign(canvas.rw * sh * 4, 0);
  }
  std::vector<uint8_t> cam_frame;
  std::vector<uint8_t> cam_layer;
  Mask cam_mask;
  std::vector<float> cam_shadow;
  if (camera) {
    cam_frame.assign(size_t{camera->meta.width} * camera->meta.height * 4, 0);
    cam_layer.assign(cam.w * cam.crop_h * 4, 0);
    if (!cam.full) {
      cam_mask = rounded_mask(cam.w, cam.h, cam.radius);
      cam_shadow = shadow_map(W, H, cam.x, cam.y, cam_mask, config.shadow_blur, config.shadow_offset);
    }
  }

  // ---- processes ----
  auto decoder = Decoder::start(config.ffmpeg, source);
  if (!decoder) return fail(fill_placeholders(render_msg::kDecoderStart, {decoder.error().message()}));

  const std::filesystem::path render_file = render_file_path(output, config.encoder);
  std::optional<std::string> filter;
  if (config.burn_ass) {
    std::error_code ec;
    if (!std::filesystem::exists(*config.burn_ass, ec)) {
      warn(fill_placeholders(render_msg::kBurnMissing, {utf8_lossy(config.burn_ass->string())}));
    } else {
      filter = burn_filter(*config.burn_ass);
    }
  }
  auto encoder = capture::spawn_encoder(config.ffmpeg, render_file, W, H, fps, config.bitrate, config.encoder,
                                        true, filter);
  if (!encoder) return fail(std::move(encoder.error()));

  std::optional<Decoder> cam_decoder;
  if (camera) {
    auto d = Decoder::start(config.ffmpeg, camera->path);
    if (!d) return fail(fill_placeholders(render_msg::kCameraDecoderStart, {d.error().message()}));
    cam_decoder.emplace(std::move(*d));
  }

  const auto started = std::chrono::steady_clock::now();

  // ---- frame loop ----
  uint64_t i = 0;
  double clock = 0.0;
  bool source_ended = false;
  bool have_frame = false;
  double cam_clock = 0.0;
  bool cam_ended = false;
  bool have_cam = false;
  const double cam_dt = camera ? 1.0 / std::max(camera->meta.fps, 1.0) : 1.0;
  const double cursor_h = 0.0102 * W;
  const double scale = static_cast<double>(canvas.rw) / sw;

  for (;; ++i) {
    const double t_out = static_cast<double>(i) * frame_dt;
    const timeline::MappedSlice* slice = nullptr;
    for (const auto& s : slices) {
      if (t_out < s.out_start + timeline::out_length(s)) {
        slice = &s;
        break;
      }
    }
    if (!slice) break;
    const double t_src = slice->start + std::max(t_out - slice->out_start, 0.0) * slice->speed;

    while (!source_ended && t_src + 1e-9 >= clock) {
      auto got = decoder->read(src);
      if (!got) return fail(fill_placeholders(render_msg::kDecodeRead, {got.error().message()}));
      if (!*got) {
        source_ended = true;
        break;
      }
      have_frame = true;
      clock += frame_dt;
    }
    if (!have_frame) break;
    if (source_ended && std::isinf(slice->end)) break;

    // Compose.
    timeline::Focus focus{sw / 2.0, sh / 2.0, 1.0};
    if (!config.no_zoom) focus = zoom_track.eval(t_src);
    std::memcpy(frame.data(), background.data(), frame.size());
    if (canvas.screen_on) {
      apply_shadow_rows(frame, W, screen_shadow, config.shadow_opacity);
      screen_taps(canvas, sw, sh, focus.cx, focus.cy, focus.zoom, config.linear_filter, taps);
      resample_screen_rows(src, sw, screen_layer, taps.x, taps.band_first, taps.band_last);
      place_screen_rows(screen_layer, taps.y, screen_mask, frame, canvas.x0, canvas.y0, W, H);
      if (config.draw_cursor) {
        const double s = scale * focus.zoom;
        auto map_x = [&](double x) { return canvas.x0 + canvas.rw / 2.0 + (x - focus.cx) * s; };
        auto map_y = [&](double y) { return canvas.y0 + canvas.rh / 2.0 + (y - focus.cy) * s; };
        if (auto p = cursor.at(t_src)) {
          overlay::draw_cursor(frame.data(), frame.size(), W, H, map_x(p->x), map_y(p->y), cursor_h);
        }
        for (const ClickEvent* press : presses) {
          const double age = t_src - press->t;
          if (age >= 0 && age <= 0.5)
            overlay::draw_ripple(frame.data(), frame.size(), W, H, map_x(press->x), map_y(press->y), age);
        }
      }
    }
    if (camera) {
      const double cam_t = camera->meta.cam_time(t_src);
      while (!cam_ended && cam_t + 1e-9 >= cam_clock) {
        auto got = cam_decoder->read(cam_frame);
        if (!got) return fail(fill_placeholders(render_msg::kCameraDecodeRead, {got.error().message()}));
        if (!*got) {
          cam_ended = true;
          break;
        }
        cam_clock += cam_dt;
        have_cam = true;
      }
      if (have_cam) {
        if (!cam.full) apply_shadow_rows(frame, W, cam_shadow, config.shadow_opacity);
        resample_camera_rows(cam_frame, camera->meta.width, cam.crop_y, cam_layer, cam.taps_x);
        place_camera_rows(cam_layer, cam.w, cam.taps_y, cam.full ? nullptr : &cam_mask, frame, cam.x, cam.y,
                          W, H, cam.full);
      }
    }

    MORVIX_TRY(capture::write_frame(*encoder, std::span<const uint8_t>(frame)));

    if (is_cancelled(config)) {
      decoder->stop();
      if (cam_decoder) cam_decoder->stop();
      capture::kill_encoder(*encoder);
      std::error_code ec;
      std::filesystem::remove(render_file, ec);
      return fail(std::string(render_msg::kCancelled));
    }
    if (config.progress && (i == 0 || (i + 1) % 30 == 0)) config.progress(i + 1, config.total_frames);
  }

  // ---- finishing ----
  decoder->stop();
  if (cam_decoder) cam_decoder->stop();
  MORVIX_TRY(capture::finish_encoder(std::move(*encoder)));

  std::error_code ec;
  auto move_into_place = [&]() -> Status {
    std::filesystem::rename(render_file, output, ec);
    // The frames are the whole result: a render that cannot reach its output must not pass as done.
    if (ec)
      return fail(fill_placeholders(render_msg::kMoveFailed, {utf8_lossy(output.string())}),
                  Error::from_errno(ec.value()));
    return {};
  };
  const bool prores = config.encoder == capture::EncoderKind::ProResKs;
  if (config.with_audio) {
    Status st = !config.slices.empty() ? mux_sliced_audio(config.ffmpeg, render_file, source, output,
                                                          config.slices, prores ? "pcm_s16le" : "aac")
                                       : mux_audio_passthrough(config.ffmpeg, render_file, source, output,
                                                               prores ? "pcm_s16le" : "copy");
    if (st) {
      std::filesystem::remove(render_file, ec);
    } else {
      warn(fill_placeholders(render_msg::kAudioFailed, {st.error().message()}));
      MORVIX_TRY(move_into_place());
    }
  } else {
    MORVIX_TRY(move_into_place());
  }

  RenderStats stats;
  stats.frames = i;
  stats.seconds = static_cast<double>(i) / fps;
  stats.click_groups = zoom_track.groups.size();
  stats.keyframes = zoom_track.keyframes.size();
  stats.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stats.width = W;
  stats.height = H;
  return stats;
}

}  // namespace morvix::render
