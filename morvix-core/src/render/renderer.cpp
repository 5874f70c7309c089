// The export frame loop: decoders in, composed canvas frames out to the encoder.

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
#include "morvix/render/decode.h"
#include "morvix/render/export.h"
#include "morvix/render/pixels.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/slices.h"
#include "morvix/timeline/zoom.h"
#include "render/compose.h"

namespace morvix::render {

std::filesystem::path render_file_path(const std::filesystem::path& output, media::EncoderKind encoder) {
  return side_file(output, encoder == media::EncoderKind::ProResKs ? ".render.mov" : ".render.mp4");
}

std::string burn_filter(const std::filesystem::path& ass) {
  return "ass=filename=" + utf8_lossy(ass.filename().string());
}

namespace {

bool is_cancelled(const RenderConfig& c) { return c.cancel && c.cancel->load(std::memory_order_acquire); }

// How many output frames make one of a 15 fps GIF's; 1 (all) unless the rate is a whole multiple.
uint32_t gif_frame_step(const RenderConfig& c, uint32_t fps) {
  return c.gif_frames && fps % 15 == 0 ? fps / 15 : 1;
}

// A fixed set of frame buffers handed from one stage of the frame loop to the next, in order: the
// producer fills a free buffer and publishes it, the consumer takes published buffers in the order
// they came and gives them back. No buffer is allocated after the start.
class FrameRing {
 public:
  struct Slot {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> i420;  // the encoder's copy of `bytes`, where it takes I420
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
void decode_stage(FrameDecoder& decoder, FrameRing& ring, std::string_view read_failed) {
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

// After the last frame: the encoder completes the render file, then the sound pass (or a plain
// move) puts the result at `output`.
Status finish(media::EncoderProcess encoder, const std::filesystem::path& render_file,
              const std::filesystem::path& source, const std::filesystem::path& output,
              const RenderConfig& config) {
  MORVIX_TRY(encoder.finish());
  std::error_code ec;
  auto move_into_place = [&]() -> Status {
    std::filesystem::rename(render_file, output, ec);
    // The frames are the whole result: a render that cannot reach its output must not pass as done.
    if (ec)
      return fail(fill_placeholders(render_msg::kMoveFailed, {utf8_lossy(output.string())}),
                  Error::from_errno(ec.value()));
    return {};
  };
  if (!config.with_audio) return move_into_place();
  const bool prores = config.encoder == media::EncoderKind::ProResKs;
  Status st = !config.slices.empty() ? mux_sliced_audio(config.ffmpeg, render_file, source, output,
                                                        config.slices, prores ? "pcm_s16le" : "aac")
                                     : mux_audio_passthrough(config.ffmpeg, render_file, source, output,
                                                             prores ? "pcm_s16le" : "copy");
  if (!st) {
    warn(fill_placeholders(render_msg::kAudioFailed, {st.error().message()}));
    return move_into_place();
  }
  std::filesystem::remove(render_file, ec);
  return {};
}

}  // namespace

Result<RenderStats> render_export(const std::filesystem::path& source, const std::filesystem::path& events,
                                  const std::filesystem::path& output, const RenderConfig& config) {
  const Prepared p = MORVIX_TRY(prepare(events, config));
  const uint32_t W = p.canvas.W;
  const uint32_t H = p.canvas.H;
  const RenderCamera* camera = p.camera;

  // ---- processes ----
  auto decoder = FrameDecoder::start(config.ffmpeg, source, p.sw, p.sh,
                                     probe_decode_format(config.ffmpeg, source, p.sw, p.sh));
  if (!decoder) return fail(fill_placeholders(render_msg::kDecoderStart, {decoder.error().message()}));

  const std::filesystem::path render_file = render_file_path(output, config.encoder);
  // 4:2:0 pictures go to the encoder as I420 made here (a third of the bytes, and no conversion
  // on ffmpeg's one input thread); ProRes keeps BGRA so its 4:2:2 chroma is made from full colour.
  const bool i420_out = config.encoder != media::EncoderKind::ProResKs;
  std::optional<std::string> filter;
  if (config.burn_ass) {
    std::error_code ec;
    if (!std::filesystem::exists(*config.burn_ass, ec)) {
      warn(fill_placeholders(render_msg::kBurnMissing, {utf8_lossy(config.burn_ass->string())}));
    } else {
      filter = burn_filter(*config.burn_ass);
    }
  }
  // The GIF's passes take every fourth picture of 60 (fps=15 keeps the newest frame at or before
  // each of its instants, so picture 4n + 1 of 60 fps): only those are composed and written.
  const uint32_t gif_step = gif_frame_step(config, p.fps);
  auto encoder = media::EncoderProcess::spawn(config.ffmpeg, {.output = render_file,
                                                              .width = W,
                                                              .height = H,
                                                              .fps = p.fps / gif_step,
                                                              .bitrate = config.bitrate,
                                                              .kind = config.encoder,
                                                              .faststart = true,
                                                              .extra_filter = filter,
                                                              .i420_input = i420_out,
                                                              .in_process = true,
                                                              .lossless = config.gif_frames});
  if (!encoder) return fail(std::move(encoder.error()));

  std::optional<FrameDecoder> cam_decoder;
  if (camera) {
    const uint32_t cw = camera->meta.width, ch = camera->meta.height;
    auto d = FrameDecoder::start(config.ffmpeg, camera->path, cw, ch,
                                 probe_decode_format(config.ffmpeg, camera->path, cw, ch));
    if (!d) return fail(fill_placeholders(render_msg::kCameraDecoderStart, {d.error().message()}));
    cam_decoder.emplace(std::move(*d));
  }

  const auto started = std::chrono::steady_clock::now();

  // ---- frame loop ----
  // Three stages overlap: the decoders read ahead into their rings, this thread composes, and a
  // writer feeds the encoder. A failure or a cancel in any stage ends all of them.
  FrameRing src_ring(4, size_t{p.sw} * p.sh * 4);
  std::optional<FrameRing> cam_ring;
  if (camera) cam_ring.emplace(3, size_t{camera->meta.width} * camera->meta.height * 4);
  FrameRing out_ring(3, p.background.size());
  for (size_t k = 0; k < 3; ++k) {
    out_ring.slot(k).bytes = p.background;  // as compose_frame expects its frame to begin
    if (i420_out) out_ring.slot(k).i420.assign(size_t{W} * H * 3 / 2, 0);
  }

  std::optional<Error> write_error;
  std::mutex write_error_m;
  std::thread src_thread([&] { decode_stage(*decoder, src_ring, render_msg::kDecodeRead); });
  std::thread cam_thread;
  if (camera)
    cam_thread = std::thread([&] { decode_stage(*cam_decoder, *cam_ring, render_msg::kCameraDecodeRead); });
  // The writer only writes, so the encoder's input never waits on a conversion.
  std::thread writer([&] {
    std::optional<uint64_t> reported;
    for (;;) {
      auto k = out_ring.next();
      if (!k) return;
      FrameRing::Slot& slot = out_ring.slot(*k);
      if (config.frame_tap) config.frame_tap(slot.index, slot.t_src, slot.bytes, W, H);
      auto st = encoder->write_frame(std::span<const uint8_t>(i420_out ? slot.i420 : slot.bytes));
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
      // After the first frame and at every 30th; a GIF's render skips frames, so it reports as it
      // passes each 30th.
      const bool report = !reported || (i + 1) / 30 > (*reported + 1) / 30;
      if (config.progress && report) config.progress(i + 1, config.total_frames);
      if (report) reported = i;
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

  FrameCursor src_frames(src_ring, p.frame_dt);
  std::optional<FrameCursor> cam_frames;
  if (camera) cam_frames.emplace(*cam_ring, 1.0 / std::max(camera->meta.fps, 1.0));
  Scratch scratch(p);
  std::optional<Error> failure;
  bool cancelled = false;
  using Clock = std::chrono::steady_clock;
  Clock::duration waited_decoder{}, composing{}, waited_encoder{};

  uint64_t i = 0;
  for (;; ++i) {
    const double t_out = static_cast<double>(i) * p.frame_dt;
    const std::optional<double> t_src = timeline::source_time_at(p.slices, t_out);
    if (!t_src) break;

    auto t0 = Clock::now();
    if (!src_frames.advance(*t_src)) {
      failure = src_ring.error();
      break;
    }
    if (!src_frames.have()) break;
    if (src_frames.ended() && t_out >= p.unbounded_from) break;
    if (camera && !cam_frames->advance(camera->meta.cam_time(*t_src))) {
      failure = cam_ring->error();
      break;
    }
    waited_decoder += Clock::now() - t0;
    if (gif_step > 1 && i % gif_step != 1) continue;

    t0 = Clock::now();
    auto k = out_ring.acquire();
    waited_encoder += Clock::now() - t0;
    if (!k) break;  // the writer failed
    t0 = Clock::now();
    FrameRing::Slot& out = out_ring.slot(*k);
    out.index = i;
    out.t_src = *t_src;
    std::optional<std::span<const uint8_t>> cam;
    if (camera && cam_frames->have()) cam = cam_frames->frame();
    compose_frame(p, config, *t_src, src_frames.frame(), cam, scratch, out.bytes);
    if (i420_out) bgra_to_i420(out.bytes, W, H, out.i420);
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
  MORVIX_TRY(finish(std::move(*encoder), render_file, source, output, config));

  RenderStats stats;
  stats.frames = i;
  stats.seconds = static_cast<double>(i) / p.fps;
  stats.click_groups = p.zoom_track.groups.size();
  stats.keyframes = p.zoom_track.keyframes.size();
  stats.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stats.width = W;
  stats.height = H;
  stats.wait_decoder = std::chrono::duration<double>(waited_decoder).count();
  stats.compose = std::chrono::duration<double>(composing).count();
  stats.wait_encoder = std::chrono::duration<double>(waited_encoder).count();
  return stats;
}

}  // namespace morvix::render
