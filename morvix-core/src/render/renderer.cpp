// The export frame loop: decoders in, composed canvas frames out to the encoder.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <tbb/task_arena.h>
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
#include <utility>

#include "morvix/common/env.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/common/warn.h"
#include "morvix/media/encoder_child.h"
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

// Names the calling thread, and so every thread it starts meanwhile (a decoder's or an encoder's
// own), until it goes: a per-thread reading of the export (top -H, /proc/PID/task) then says which
// stage used the processor.
class ThreadName {
 public:
  explicit ThreadName(const char* name) {
    ::prctl(PR_GET_NAME, old_);
    ::prctl(PR_SET_NAME, name);
  }
  ThreadName(const ThreadName&) = delete;
  ThreadName& operator=(const ThreadName&) = delete;
  ~ThreadName() { ::prctl(PR_SET_NAME, old_); }

 private:
  char old_[17] = {};
};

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
    std::vector<uint8_t> i420;  // the encoder's copy of `bytes`, where it takes I420 (or 10-bit 4:2:2)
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
  // How many published buffers the consumer has not taken yet.
  size_t waiting() const {
    std::lock_guard lock(m_);
    return ready_.size();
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
// `raw` keeps the frames as ffmpeg wrote them (FrameDecoder::read_raw): frames the loop passes over
// are then never converted.
void decode_stage(FrameDecoder& decoder, FrameRing& ring, std::string_view read_failed, bool raw) {
  for (;;) {
    auto k = ring.acquire();
    if (!k) return;
    auto got = raw ? decoder.read_raw(ring.slot(*k).bytes) : decoder.read(ring.slot(*k).bytes);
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
    const std::optional<size_t> before = current_;
    while (!ended_ && t + 1e-9 >= static_cast<double>(read_) * dt_) {
      auto k = ring_.next();
      if (!k) {
        ended_ = true;
        break;
      }
      if (current_ && current_ != before) ring_.release(*current_);
      current_ = *k;
      ++read_;
    }
    if (current_ != before) {
      // A frame that shows what the one before showed keeps its picture number (a still screen).
      const std::vector<uint8_t>* was = before ? &ring_.slot(*before).bytes : nullptr;
      const std::vector<uint8_t>& now = ring_.slot(*current_).bytes;
      if (!was || std::memcmp(was->data(), now.data(), now.size()) != 0) ++picture_;
      if (before) ring_.release(*before);
    }
    return !(ended_ && ring_.error());
  }
  bool ended() const { return ended_; }
  bool have() const { return current_.has_value(); }
  std::span<const uint8_t> frame() { return ring_.slot(*current_).bytes; }
  // Numbers the pictures shown: equal numbers, equal bytes.
  uint64_t picture() const { return picture_; }

 private:
  FrameRing& ring_;
  double dt_;
  uint64_t read_ = 0;
  uint64_t picture_ = 0;
  bool ended_ = false;
  std::optional<size_t> current_;
};

// A render file in the making is locked by the process that makes it; the kernel drops the lock
// when that process dies, however it dies, so an unlocked one was left by a render that died.
// Gone on every way out but success, so a failed or cancelled render leaves nothing behind.
class RenderFile {
 public:
  explicit RenderFile(std::filesystem::path path) : path_(std::move(path)) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    // ffmpeg truncates and writes this very file, so the lock stays on what it writes.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  RenderFile(const RenderFile&) = delete;
  RenderFile& operator=(const RenderFile&) = delete;
  ~RenderFile() {
    if (!kept_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  const std::filesystem::path& path() const { return path_; }
  // The finishing step has moved or deleted the file itself.
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

bool is_render_file_name(std::string_view name) {
  return name.starts_with("export_") && (name.ends_with(".render.mp4") || name.ends_with(".render.mov"));
}

// Render files of exports that died (a kill, a crash, a power cut) in the folder of `output`.
void remove_stale_render_files(const std::filesystem::path& output) {
  const std::filesystem::path folder = output.parent_path().empty() ? "." : output.parent_path();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_render_file_name(it->path().filename().string())) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
    ::close(fd);
  }
}

// The stages around the compositing thread: the decoders reading ahead on theirs, a writer feeding
// the encoder on its own. Stopping ends and joins them all; so does the destructor, on any way out
// of the render.
class Pipeline {
 public:
  Pipeline(FrameDecoder& src, FrameRing& src_ring, FrameDecoder* cam, FrameRing* cam_ring,
           FrameRing& out_ring, std::function<void()> writer_body)
      : src_(src), src_ring_(src_ring), cam_(cam), cam_ring_(cam_ring), out_ring_(out_ring) {
    src_thread_ = std::jthread([this] {
      ThreadName name("export-decode");
      decode_stage(src_, src_ring_, render_msg::kDecodeRead, true);
    });
    if (cam_)
      cam_thread_ = std::jthread([this] {
        ThreadName name("export-decode");
        decode_stage(*cam_, *cam_ring_, render_msg::kCameraDecodeRead, false);
      });
    writer_ = std::jthread([body = std::move(writer_body)] {
      ThreadName name("export-write");
      body();
    });
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() { stop(true); }

  // Ends every stage and reaps the decoders; the encoder is the caller's to finish or kill. Without
  // `abort_output` the writer first hands over every frame already composed.
  void stop(bool abort_output) {
    if (stopped_) return;
    stopped_ = true;
    src_ring_.abort();
    if (cam_ring_) cam_ring_->abort();
    if (abort_output)
      out_ring_.abort();
    else
      out_ring_.close();
    if (writer_.joinable()) writer_.join();
    src_.stop();
    if (cam_) cam_->stop();
    if (src_thread_.joinable()) src_thread_.join();
    if (cam_thread_.joinable()) cam_thread_.join();
  }

 private:
  FrameDecoder& src_;
  FrameRing& src_ring_;
  FrameDecoder* cam_;
  FrameRing* cam_ring_;
  FrameRing& out_ring_;
  std::jthread src_thread_, cam_thread_, writer_;
  bool stopped_ = false;
};

// Where a render's composed pictures go: the encoder of its file, or for a GIF the GIF's first
// pass (gif_render_argv), which writes the render's file at the GIF's size and the palette beside
// it. The palette goes on every way out but keep().
class RenderSink {
 public:
  explicit RenderSink(media::EncoderProcess encoder) : encoder_(std::move(encoder)) {}
  // The GIF's first pass writing `pictures` and `palette` for a GIF of `gif`, reading W x H I420
  // pictures at `fps`; it works in the folder of `pictures`, which a burn-in `filter` names its
  // file in.
  static Result<RenderSink> gif_pass(const std::filesystem::path& ffmpeg,
                                     const std::filesystem::path& pictures, std::filesystem::path palette,
                                     uint32_t W, uint32_t H, uint32_t fps, std::pair<uint32_t, uint32_t> gif,
                                     const std::optional<std::string>& filter) {
    std::error_code ec;
    const std::filesystem::path out = std::filesystem::absolute(pictures, ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    palette = std::filesystem::absolute(palette, ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    process::SpawnOptions opts;
    opts.argv.push_back(ffmpeg.string());
    for (auto& a : gif_render_argv(W, H, fps, filter, gif_scale_filter(gif.first, gif.second), palette, out))
      opts.argv.push_back(std::move(a));
    opts.cwd = out.parent_path();
    opts.in = process::Stdio::Pipe;
    opts.out = process::Stdio::Null;
    opts.err = process::Stdio::Pipe;
    auto child = MORVIX_TRY_CTX(process::Child::spawn(opts),
                                fill_placeholders(media::encoder_msg::kSpawnFailed, {ffmpeg.string()}));
    process::enlarge_pipe(child.stdin_fd());
    RenderSink sink;
    sink.gif_ = std::make_unique<process::Child>(std::move(child));
    sink.palette_ = std::move(palette);
    // ffmpeg's yuv420p rounds the chroma planes up for an odd size.
    sink.frame_bytes_ = size_t{W} * H + 2 * size_t{(W + 1) / 2} * ((H + 1) / 2);
    return sink;
  }
  RenderSink(RenderSink&& other) noexcept
      : encoder_(std::move(other.encoder_)),
        gif_(std::move(other.gif_)),
        palette_(std::exchange(other.palette_, {})),
        frame_bytes_(other.frame_bytes_),
        kept_(other.kept_) {}
  RenderSink& operator=(RenderSink&&) = delete;
  RenderSink(const RenderSink&) = delete;
  ~RenderSink() {
    if (gif_) gif_->kill();
    if (!palette_.empty() && !kept_) {
      std::error_code ec;
      std::filesystem::remove(palette_, ec);
    }
  }

  Status write_frame(std::span<const uint8_t> frame) {
    if (!gif_) return encoder_->write_frame(frame);
    if (frame.size() < frame_bytes_)
      return fail(fill_placeholders(media::encoder_msg::kFrameShort,
                                    {std::to_string(frame.size()), std::to_string(frame_bytes_)}));
    auto st = gif_->write_all(std::string_view(reinterpret_cast<const char*>(frame.data()), frame_bytes_));
    if (!st) return fail(media::encoder_write_failure(*gif_, std::move(st).error()));
    return {};
  }
  // After the last picture: the file is whole when this succeeds.
  Status finish() {
    if (!gif_) {
      MORVIX_TRY(encoder_->finish());
      return {};
    }
    Status st = media::close_and_wait(*gif_);
    gif_.reset();
    return st;
  }
  void kill() {
    if (encoder_) encoder_->kill();
    if (gif_) gif_->kill();
  }
  // The render is whole: a palette made stays beside it.
  void keep() { kept_ = true; }

 private:
  RenderSink() = default;
  std::optional<media::EncoderProcess> encoder_;
  std::unique_ptr<process::Child> gif_;
  std::filesystem::path palette_;
  size_t frame_bytes_ = 0;
  bool kept_ = false;
};

// The number of frames the loop writes over `slices`: one per frame time before the last slice
// ends. Nothing where the last slice has no end.
std::optional<uint64_t> frames_over(std::span<const timeline::MappedSlice> slices, double dt) {
  if (slices.empty()) return 0;
  const timeline::MappedSlice& last = slices.back();
  const double end = last.out_start + timeline::out_length(last);
  if (!std::isfinite(end)) return std::nullopt;
  uint64_t n = static_cast<uint64_t>(std::max(std::ceil(end / dt), 0.0));
  while (n > 0 && !timeline::source_time_at(slices, static_cast<double>(n - 1) * dt)) --n;
  while (timeline::source_time_at(slices, static_cast<double>(n) * dt)) ++n;
  return n;
}

// Slices the page sent that lie within a source of unknown length but not within `seconds`.
bool all_past_the_end(std::span<const timeline::EditSlice> slices, double seconds) {
  bool any = false;
  for (const timeline::EditSlice& s : slices) {
    const double start = std::max(s.start, 0.0);
    if (!(s.end - start >= timeline::kMinSliceLength)) continue;
    any = true;
    if (std::min(s.end, seconds) - start >= timeline::kMinSliceLength) return false;
  }
  return any;
}

// The highest video rate (bit/s) at which `seconds` of picture and `sound` bytes still fit in
// `target` bytes; the one-second buffer of the rate cap may come on top, so it is counted too.
uint32_t rate_for_target(uint64_t target, double seconds, double sound) {
  constexpr double kMargin = 0.95;  // container, and the encoder's own slack
  const double budget = static_cast<double>(target) * kMargin - sound;
  const double rate = budget * 8.0 / (std::max(seconds, 0.0) + 1.0);
  return static_cast<uint32_t>(std::clamp(rate, 100'000.0, 4'294'967'295.0));
}

// After the last frame: the encoder completes the render file, then the sound pass (or a plain
// move) puts the result at `output`.
Result<uint64_t> finish(RenderSink& sink, RenderFile& render, const std::filesystem::path& source,
                        const std::filesystem::path& output, const RenderConfig& config,
                        const SoundPlan& sound, double seconds) {
  MORVIX_TRY(sink.finish());
  // A whole render from here on: moved into place, or kept where it cannot be.
  render.keep();
  const std::filesystem::path& render_file = render.path();
  std::error_code ec;
  auto move_into_place = [&]() -> Result<uint64_t> {
    std::filesystem::rename(render_file, output, ec);
    // The frames are the whole result: a render that cannot reach its output must not pass as done.
    if (ec)
      return fail(fill_placeholders(render_msg::kMoveFailed, {utf8_lossy(output.string())}),
                  Error::from_errno(ec.value()));
    return uint64_t{0};
  };
  if (!config.with_audio) return move_into_place();
  const bool prores = config.encoder == media::EncoderKind::ProResKs;
  auto st = mux_sound(config.ffmpeg, render_file, source, output, config.slices, prores ? "pcm_s16le" : "aac",
                      sound, seconds);
  if (!st) {
    warn(fill_placeholders(render_msg::kAudioFailed, {st.error().message()}));
    return move_into_place();
  }
  std::filesystem::remove(render_file, ec);
  return *st;
}

}  // namespace

Result<RenderStats> render_export(const std::filesystem::path& source, const std::filesystem::path& events,
                                  const std::filesystem::path& output, const RenderConfig& config) {
  // A palette beside the output is this render's or none.
  {
    std::error_code ec;
    std::filesystem::remove(render_palette_path(output), ec);
  }
  Prepared p = MORVIX_TRY(prepare(events, config));
  const uint32_t W = p.canvas.W;
  const uint32_t H = p.canvas.H;
  const RenderCamera* camera = p.camera;

  // ---- the source, asked once: its picture, size and length ----
  const std::optional<SourceProbe> probe = probe_source(config.ffmpeg, source, p.sw, p.sh);
  if (probe && !probe->has_video)
    return fail(fill_placeholders(render_msg::kNoPicture, {utf8_lossy(source.string())}));
  if (probe && probe->size && (probe->size->first != p.sw || probe->size->second != p.sh))
    return fail(fill_placeholders(render_msg::kFrameMismatch,
                                  {std::to_string(p.sw), std::to_string(p.sh),
                                   std::to_string(probe->size->first), std::to_string(probe->size->second)}));
  // Buffers of a few frames of this size are made below; a size no screen has ends here instead.
  if (p.sw > kMaxSourceSide || p.sh > kMaxSourceSide)
    return fail(fill_placeholders(render_msg::kFrameTooLarge, {std::to_string(p.sw), std::to_string(p.sh)}));
  std::optional<uint64_t> planned = frames_over(p.slices, p.frame_dt);
  if (probe && probe->seconds) {
    const double video = *probe->seconds;
    if (all_past_the_end(config.slices, video))
      return fail(fill_placeholders(render_msg::kPastTheEnd, {fixed_decimals(video, 2)}));
    // The events document may claim more than was recorded: the video's own length bounds it.
    if (std::isfinite(p.events_seconds) && video < p.events_seconds) {
      lay_slices(p, config.slices, video);
      planned = frames_over(p.slices, p.frame_dt);
    }
    // Without cursor samples the end of the video ends the render: as many frames as it has. Its
    // length is given to the hundredth, so the half frame keeps a rounded-up length from
    // counting one frame more.
    if (!planned)
      planned = frames_over(timeline::normalize_slices(config.slices, video - 0.5 * p.frame_dt), p.frame_dt);
  }
  // The frames this render writes, for the progress and the size budget; the caller's estimate
  // where nothing says.
  const uint64_t total_frames = planned.value_or(config.total_frames);
  const double planned_seconds = static_cast<double>(total_frames) / p.fps;

  // ---- processes ----
  // The GIF's passes take every fourth picture of 60 (fps=15 keeps the newest frame at or before
  // each of its instants, so picture 4n + 1 of 60 fps): only those are composed and written.
  const uint32_t gif_step = gif_frame_step(config, p.fps);
  // Composing one picture in four, the frame loop waits on a one-thread decode of all of them; a
  // second thread keeps it ahead where there are processors to spare. On two, the first pass
  // and the compositing keep both busy already, and more threads would only add work.
  const unsigned decode_threads = gif_step > 1 && usable_processors() > 2 ? 2 : 1;
  auto decoder = [&] {
    ThreadName name("export-decode");
    return FrameDecoder::start(config.ffmpeg, source, p.sw, p.sh, probe ? probe->format : DecodeFormat::bgra,
                               true, decode_threads);
  }();
  if (!decoder) return fail(fill_placeholders(render_msg::kDecoderStart, {decoder.error().message()}));

  remove_stale_render_files(output);
  RenderFile render(render_file_path(output, config.encoder));
  const std::filesystem::path& render_file = render.path();
  // 4:2:0 pictures go to the encoder as I420 made here (a third of the bytes, and no conversion
  // on ffmpeg's one input thread); ProRes keeps BGRA so its 4:2:2 chroma is made from full colour.
  const bool i420_out = config.encoder != media::EncoderKind::ProResKs;
  // ProRes at an even width gets its 10-bit 4:2:2 made here, beside the compositing: ffmpeg would
  // make it on the thread that hands each frame to the encoder, before the frame's encode.
  const bool p10_out = !i420_out && W % 2 == 0;
  // The buffer of the picture as the encoder takes it, where that is not the composed BGRA.
  const size_t picture_bytes = i420_out ? size_t{W} * H * 3 / 2 : p10_out ? size_t{W} * H * 4 : 0;
  std::optional<std::string> filter;
  if (config.burn_ass) {
    std::error_code ec;
    if (!std::filesystem::exists(*config.burn_ass, ec)) {
      warn(fill_placeholders(render_msg::kBurnMissing, {utf8_lossy(config.burn_ass->string())}));
    } else {
      filter = burn_filter(*config.burn_ass);
    }
  }
  const uint64_t sound_streams = config.with_audio && probe ? probe->audio_streams : 0;
  const SoundPlan sound = sound_plan(config.size_target, planned_seconds, sound_streams);
  uint32_t rate_cap = 0;
  if (config.size_target)
    rate_cap = rate_for_target(*config.size_target, planned_seconds,
                               planned_sound_bytes(sound, sound_streams, planned_seconds));
  std::optional<ThreadName> encoder_threads(std::in_place, "export-encode");
  auto encoder = [&]() -> Result<RenderSink> {
    if (config.gif_frames && i420_out)
      return RenderSink::gif_pass(config.ffmpeg, render_file, render_palette_path(output), W, H,
                                  p.fps / gif_step, gif_size(config.canvas_w, config.canvas_h), filter);
    return RenderSink(MORVIX_TRY(media::EncoderProcess::spawn(config.ffmpeg, {.output = render_file,
                                                                              .width = W,
                                                                              .height = H,
                                                                              .fps = p.fps / gif_step,
                                                                              .bitrate = config.bitrate,
                                                                              .kind = config.encoder,
                                                                              .faststart = true,
                                                                              .extra_filter = filter,
                                                                              .i420_input = i420_out,
                                                                              .rate_cap = rate_cap,
                                                                              .in_process = true,
                                                                              .yuv422p10_input = p10_out})));
  }();
  encoder_threads.reset();
  if (!encoder) return fail(std::move(encoder.error()));

  std::optional<FrameDecoder> cam_decoder;
  if (camera) {
    const uint32_t cw = camera->meta.width, ch = camera->meta.height;
    auto d = FrameDecoder::start(config.ffmpeg, camera->path, cw, ch,
                                 probe_decode_format(config.ffmpeg, camera->path, cw, ch));
    if (!d) {
      encoder->kill();
      return fail(fill_placeholders(render_msg::kCameraDecoderStart, {d.error().message()}));
    }
    cam_decoder.emplace(std::move(*d));
  }

  const auto started = std::chrono::steady_clock::now();

  // ---- frame loop ----
  // Three stages overlap: the decoders read ahead into their rings, this thread composes, and a
  // writer feeds the encoder. A failure or a cancel in any stage ends all of them.
  // The source frames stay as decoded; compose_frame converts the rows it uses.
  p.src_format = decoder->format();
  // A GIF's frame loop passes over gif_step frames for each it composes: room for the next
  // step's frames lets the decoder go on with them while one is composed.
  FrameRing src_ring(gif_step > 1 ? 2 * gif_step : 4, decoder->raw_frame_bytes());
  std::optional<FrameRing> cam_ring;
  if (camera) cam_ring.emplace(3, size_t{camera->meta.width} * camera->meta.height * 4);
  FrameRing out_ring(3, p.background.size());
  for (size_t k = 0; k < 3; ++k) {
    out_ring.slot(k).bytes = p.background;  // as compose_frame expects its frame to begin
    if (picture_bytes) out_ring.slot(k).i420.assign(picture_bytes, 0);
  }

  std::optional<Error> write_error;
  std::mutex write_error_m;
  // The writer only writes, so the encoder's input never waits on a conversion.
  auto writer = [&] {
    std::optional<uint64_t> reported;
    for (;;) {
      auto k = out_ring.next();
      if (!k) return;
      FrameRing::Slot& slot = out_ring.slot(*k);
      if (config.frame_tap) config.frame_tap(slot.index, slot.t_src, slot.bytes, W, H);
      if (config.i420_tap && picture_bytes) config.i420_tap(slot.index, slot.i420);
      auto st = encoder->write_frame(std::span<const uint8_t>(picture_bytes ? slot.i420 : slot.bytes));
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
      if (config.progress && report) config.progress(i + 1, total_frames);
      if (report) reported = i;
    }
  };
  Pipeline stages(*decoder, src_ring, cam_decoder ? &*cam_decoder : nullptr, cam_ring ? &*cam_ring : nullptr,
                  out_ring, writer);

  FrameCursor src_frames(src_ring, p.frame_dt);
  std::optional<FrameCursor> cam_frames;
  if (camera) cam_frames.emplace(*cam_ring, 1.0 / std::max(camera->meta.fps, 1.0));
  Scratch scratch(p);
  tbb::task_arena alone(1);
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
    auto compose = [&] {
      compose_frame(p, config, *t_src, src_frames.frame(), cam, scratch, out.bytes, src_frames.picture(),
                    i420_out ? std::span<uint8_t>(out.i420) : std::span<uint8_t>());
      if (p10_out) bgra_to_yuv422p10(out.bytes, W, H, out.i420);
    };
    // With a composed frame still waiting for the writer, this thread is ahead of the encoder: it
    // composes alone, and the pool's threads leave the processors to the encoder's instead of
    // taking turns with them (and spinning between the passes) for a frame nobody waits for.
    if (out_ring.waiting() > 0)
      alone.execute(compose);
    else
      compose();
    composing += Clock::now() - t0;
    out_ring.publish(*k);

    if (is_cancelled(config)) {
      cancelled = true;
      break;
    }
  }

  stages.stop(cancelled || failure.has_value());
  if (write_error) failure = std::move(write_error);
  if (!cancelled && !failure && i == 0)
    failure = Error(fill_placeholders(render_msg::kNoPicture, {utf8_lossy(source.string())}));
  if (cancelled || failure) {
    encoder->kill();
    if (failure) return std::unexpected(std::move(*failure));
    return fail(std::string(render_msg::kCancelled));
  }

  // ---- finishing ----
  const double seconds = static_cast<double>(i) / p.fps;
  const uint64_t sound_bytes = MORVIX_TRY(finish(*encoder, render, source, output, config, sound, seconds));
  encoder->keep();

  RenderStats stats;
  stats.frames = i;
  stats.seconds = seconds;
  stats.sound_bytes = sound_bytes;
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

float look_shadow_opacity(const timeline::Look& look) {
  constexpr float kDefault = 0.3f;
  if (!look.shadow) return kDefault;
  return static_cast<float>(2.0 * *look.shadow) * kDefault;
}

void apply_look(RenderConfig& config, const timeline::Look& look) {
  config.padding = look.padding;
  config.radius = look.radius;
  config.shadow_opacity = look_shadow_opacity(look);
}

}  // namespace morvix::render
