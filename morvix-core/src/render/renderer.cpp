// The export frame loop: decoders in, composed canvas frames out to the encoder.

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "morvix/common.h"
#include "morvix/media/ffmpeg_args.h"
#include "morvix/overlay.h"
#include "morvix/process.h"
#include "morvix/render/export.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/slices.h"
#include "morvix/timeline/zoom.h"

namespace morvix::render {

std::vector<std::string> decoder_argv(const std::filesystem::path& source) {
  std::vector<std::string> v = {"-v", "error"};
  for (auto& a : media::ffmpeg_input("mov", source)) v.push_back(std::move(a));
  v.insert(v.end(), {"-f", "rawvideo", "-pix_fmt", "bgra", "-"});
  return v;
}

std::filesystem::path render_file_path(const std::filesystem::path& output, media::EncoderKind encoder) {
  return side_file(output, encoder == media::EncoderKind::ProResKs ? ".render.mov" : ".render.mp4");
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
    // A decoded frame is megabytes: a larger pipe hands it over in fewer steps.
    process::enlarge_pipe(child->stdout_fd());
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

// A fixed set of frame buffers handed from one stage of the frame loop to the next, in order: the
// producer fills a free buffer and publishes it, the consumer takes published buffers in the order
// they came and gives them back. No buffer is allocated after the start.
class FrameRing {
 public:
  struct Slot {
    std::vector<uint8_t> bytes;
    uint64_t index = 0;
    double t_src = 0.0;
  };

  FrameRing(size_t count, size_t bytes) : slots_(count) {
    for (size_t k = 0; k < count; ++k) {
      slots_[k].bytes.assign(bytes, 0);
      free_.push_back(k);
    }
  }

  // A free buffer, waiting for one; nothing once aborted.
  std::optional<size_t> acquire() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return aborted_ || !free_.empty(); });
    if (aborted_) return std::nullopt;
    const size_t k = free_.front();
    free_.pop_front();
    return k;
  }
  void publish(size_t k) {
    std::lock_guard lock(m_);
    ready_.push_back(k);
    cv_.notify_all();
  }
  // The next published buffer; nothing at the end (closed and drained) or once aborted.
  std::optional<size_t> next() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return aborted_ || closed_ || !ready_.empty(); });
    if (aborted_ || ready_.empty()) return std::nullopt;
    const size_t k = ready_.front();
    ready_.pop_front();
    return k;
  }
  void release(size_t k) {
    std::lock_guard lock(m_);
    free_.push_back(k);
    cv_.notify_all();
  }
  // The producer is done; `error` when it failed.
  void close(std::optional<Error> error = std::nullopt) {
    std::lock_guard lock(m_);
    closed_ = true;
    if (error && !error_) error_ = std::move(error);
    cv_.notify_all();
  }
  void abort() {
    std::lock_guard lock(m_);
    aborted_ = true;
    cv_.notify_all();
  }
  std::optional<Error> error() const {
    std::lock_guard lock(m_);
    return error_;
  }
  Slot& slot(size_t k) { return slots_[k]; }

 private:
  std::vector<Slot> slots_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<size_t> free_;
  std::deque<size_t> ready_;
  bool closed_ = false;
  bool aborted_ = false;
  std::optional<Error> error_;
};

// Reads whole frames from a decoder into a ring until the stream ends, the ring is aborted or a
// read fails; on its own thread, so decoding runs ahead of the compositing.
void decode_stage(Decoder& decoder, FrameRing& ring, std::string_view read_failed) {
  for (;;) {
    auto k = ring.acquire();
    if (!k) return;
    auto got = decoder.read(ring.slot(*k).bytes);
    if (!got) {
      ring.release(*k);
      ring.close(Error(fill_placeholders(read_failed, {got.error().message()})));
      return;
    }
    if (!*got) {
      ring.release(*k);
      ring.close();
      return;
    }
    ring.publish(*k);
  }
}

// The frames of the current source (or camera) time, pulled from a ring as the clock passes them:
// frame n is due at n x dt, counted, so long takes do not drift as a running sum would.
class FrameCursor {
 public:
  FrameCursor(FrameRing& ring, double dt) : ring_(ring), dt_(dt) {}
  // Moves to the newest frame due by `t`. False with `error` set when the decoder failed.
  bool advance(double t) {
    while (!ended_ && t + 1e-9 >= static_cast<double>(read_) * dt_) {
      auto k = ring_.next();
      if (!k) {
        ended_ = true;
        break;
      }
      if (current_) ring_.release(*current_);
      current_ = *k;
      ++read_;
    }
    return !(ended_ && ring_.error());
  }
  bool ended() const { return ended_; }
  bool have() const { return current_.has_value(); }
  std::span<const uint8_t> frame() { return ring_.slot(*current_).bytes; }

 private:
  FrameRing& ring_;
  double dt_;
  uint64_t read_ = 0;
  bool ended_ = false;
  std::optional<size_t> current_;
};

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
  const size_t src_bytes = size_t{sw} * sh * 4;
  Mask screen_mask;
  std::vector<uint8_t> screen_layer;
  ScreenTaps taps;
  if (canvas.screen_on) {
    screen_mask = rounded_mask(canvas.rw, canvas.rh, config.radius);
    // The screen's shadow falls on the background alone, so it is laid once, not every frame.
    apply_shadow_rows(
        background, W,
        shadow_map(W, H, canvas.x0, canvas.y0, screen_mask, config.shadow_blur, config.shadow_offset),
        config.shadow_opacity);
    screen_layer.assign(canvas.rw * sh * 4, 0);
  }
  std::vector<uint8_t> cam_layer;
  Mask cam_mask;
  std::vector<float> cam_shadow;
  if (camera) {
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
  auto encoder = media::EncoderProcess::spawn(config.ffmpeg, {.output = render_file,
                                                              .width = W,
                                                              .height = H,
                                                              .fps = fps,
                                                              .bitrate = config.bitrate,
                                                              .kind = config.encoder,
                                                              .faststart = true,
                                                              .extra_filter = filter});
  if (!encoder) return fail(std::move(encoder.error()));

  std::optional<Decoder> cam_decoder;
  if (camera) {
    auto d = Decoder::start(config.ffmpeg, camera->path);
    if (!d) return fail(fill_placeholders(render_msg::kCameraDecoderStart, {d.error().message()}));
    cam_decoder.emplace(std::move(*d));
  }

  const auto started = std::chrono::steady_clock::now();

  // ---- frame loop ----
  // Three stages overlap: the decoders read ahead into their rings, this thread composes, and a
  // writer feeds the encoder. A failure or a cancel in any stage ends all of them.
  FrameRing src_ring(4, src_bytes);
  std::optional<FrameRing> cam_ring;
  if (camera) cam_ring.emplace(3, size_t{camera->meta.width} * camera->meta.height * 4);
  FrameRing out_ring(3, background.size());

  std::optional<Error> write_error;
  std::mutex write_error_m;
  std::thread src_thread([&] { decode_stage(*decoder, src_ring, render_msg::kDecodeRead); });
  std::thread cam_thread;
  if (camera)
    cam_thread = std::thread([&] { decode_stage(*cam_decoder, *cam_ring, render_msg::kCameraDecodeRead); });
  std::thread writer([&] {
    for (;;) {
      auto k = out_ring.next();
      if (!k) return;
      FrameRing::Slot& slot = out_ring.slot(*k);
      if (config.frame_tap) config.frame_tap(slot.index, slot.t_src, slot.bytes, W, H);
      auto st = encoder->write_frame(std::span<const uint8_t>(slot.bytes));
      if (!st) {
        {
          std::lock_guard lock(write_error_m);
          write_error = std::move(st).error();
        }
        out_ring.abort();
        src_ring.abort();
        if (cam_ring) cam_ring->abort();
        return;
      }
      const uint64_t i = slot.index;
      out_ring.release(*k);
      if (config.progress && (i == 0 || (i + 1) % 30 == 0)) config.progress(i + 1, config.total_frames);
    }
  });
  // Ends every stage and reaps the decoders; the encoder is the caller's to finish or kill.
  auto stop_stages = [&](bool abort_output) {
    src_ring.abort();
    if (cam_ring) cam_ring->abort();
    if (abort_output)
      out_ring.abort();
    else
      out_ring.close();
    writer.join();
    decoder->stop();
    if (cam_decoder) cam_decoder->stop();
    src_thread.join();
    if (cam_thread.joinable()) cam_thread.join();
  };

  FrameCursor src_frames(src_ring, frame_dt);
  std::optional<FrameCursor> cam_frames;
  if (camera) cam_frames.emplace(*cam_ring, 1.0 / std::max(camera->meta.fps, 1.0));
  const double cursor_h = 0.0102 * W;
  const double scale = static_cast<double>(canvas.rw) / sw;
  std::optional<Error> failure;
  bool cancelled = false;
  using Clock = std::chrono::steady_clock;
  Clock::duration waited_decoder{}, composing{}, waited_encoder{};

  uint64_t i = 0;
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

    auto t0 = Clock::now();
    const bool decoded = src_frames.advance(t_src);
    waited_decoder += Clock::now() - t0;
    if (!decoded) {
      failure = src_ring.error();
      break;
    }
    if (!src_frames.have()) break;
    if (src_frames.ended() && std::isinf(slice->end)) break;

    t0 = Clock::now();
    auto k = out_ring.acquire();
    waited_encoder += Clock::now() - t0;
    if (!k) break;  // the writer failed
    t0 = Clock::now();
    FrameRing::Slot& out = out_ring.slot(*k);
    out.index = i;
    out.t_src = t_src;
    std::vector<uint8_t>& frame = out.bytes;

    // Compose.
    timeline::Focus focus{sw / 2.0, sh / 2.0, 1.0};
    if (!config.no_zoom) focus = zoom_track.eval(t_src);
    std::memcpy(frame.data(), background.data(), frame.size());
    if (canvas.screen_on) {
      screen_taps(canvas, sw, sh, focus.cx, focus.cy, focus.zoom, config.linear_filter, taps);
      resample_screen_rows(src_frames.frame(), sw, screen_layer, taps.x, taps.band_first, taps.band_last);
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
      if (!cam_frames->advance(camera->meta.cam_time(t_src))) {
        out_ring.release(*k);
        failure = cam_ring->error();
        break;
      }
      if (cam_frames->have()) {
        if (!cam.full) apply_shadow_rows(frame, W, cam_shadow, config.shadow_opacity);
        resample_camera_rows(cam_frames->frame(), camera->meta.width, cam.crop_y, cam_layer, cam.taps_x);
        place_camera_rows(cam_layer, cam.w, cam.taps_y, cam.full ? nullptr : &cam_mask, frame, cam.x, cam.y,
                          W, H, cam.full);
      }
    }
    composing += Clock::now() - t0;
    out_ring.publish(*k);

    if (is_cancelled(config)) {
      cancelled = true;
      break;
    }
  }

  stop_stages(cancelled || failure.has_value());
  if (write_error) failure = std::move(write_error);
  if (cancelled || failure) {
    encoder->kill();
    std::error_code ec;
    std::filesystem::remove(render_file, ec);
    if (failure) return std::unexpected(std::move(*failure));
    return fail(std::string(render_msg::kCancelled));
  }

  // ---- finishing ----
  MORVIX_TRY(encoder->finish());

  std::error_code ec;
  auto move_into_place = [&]() -> Status {
    std::filesystem::rename(render_file, output, ec);
    // The frames are the whole result: a render that cannot reach its output must not pass as done.
    if (ec)
      return fail(fill_placeholders(render_msg::kMoveFailed, {utf8_lossy(output.string())}),
                  Error::from_errno(ec.value()));
    return {};
  };
  const bool prores = config.encoder == media::EncoderKind::ProResKs;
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
  stats.wait_decoder = std::chrono::duration<double>(waited_decoder).count();
  stats.compose = std::chrono::duration<double>(composing).count();
  stats.wait_encoder = std::chrono::duration<double>(waited_encoder).count();
  return stats;
}

}  // namespace morvix::render
