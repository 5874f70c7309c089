#include "morvix/capture/live_encoder.h"

#include <fcntl.h>
#include <libyuv/convert.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

// x264.h needs the fixed-width integer types before it.
#include <x264.h>

#include "morvix/capture/matroska.h"
#include "morvix/common/clock.h"
#include "morvix/common/text.h"
#include "morvix/media/encoder_child.h"
#include "morvix/media/ffmpeg_args.h"
#include "morvix/media/h264_encoder.h"
#include "morvix/process.h"

namespace morvix::capture {

using media::EncoderArgs;
using media::EncoderKind;
namespace encoder_msg = media::encoder_msg;

namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

constexpr uint64_t kNsPerSecond = 1'000'000'000;

uint32_t rate_of(const EncoderArgs& a) { return std::max<uint32_t>(a.fps, 1); }

// The slot a stamp falls on (stamps are whole slots of active time).
int64_t slot_of(uint64_t stamp_ns, uint32_t fps) {
  return static_cast<int64_t>((static_cast<unsigned __int128>(stamp_ns) * fps + kNsPerSecond / 2) /
                              kNsPerSecond);
}

void convert_i420(std::span<const uint8_t> bgra, uint32_t in_width, uint32_t w, uint32_t h, uint8_t* y) {
  uint8_t* u = y + size_t{w} * h;
  uint8_t* v = u + size_t{w / 2} * (h / 2);
  // libyuv's "ARGB" is B, G, R, A in memory: X11's order. BT.601, limited range.
  libyuv::ARGBToI420(bgra.data(), static_cast<int>(in_width * 4), y, static_cast<int>(w), u,
                     static_cast<int>(w / 2), v, static_cast<int>(w / 2), static_cast<int>(w),
                     static_cast<int>(h));
}

Status check_i420(std::span<const uint8_t> i420, uint32_t w, uint32_t h) {
  const uint64_t need = i420_size(w, h);
  if (i420.size() < need)
    return fail(fill_placeholders(encoder_msg::kFrameShort, {dec(i420.size()), dec(need)}));
  return {};
}

Status check_frame(std::span<const uint8_t> bgra, uint32_t in_width, uint32_t in_height) {
  const uint64_t need = uint64_t{in_width} * in_height * 4;
  if (bgra.size() < need)
    return fail(fill_placeholders(encoder_msg::kFrameShort, {dec(bgra.size()), dec(need)}));
  return {};
}

Status make_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(std::string(encoder_msg::kNoStdin), Error::from_errno(errno));
  return {};
}

// The ffmpeg child that takes our stream on its standard input, written without blocking
// through an enlarged pipe.
Status start_piped_child(const std::filesystem::path& ffmpeg, const EncoderArgs& a,
                         std::vector<std::string> (*argv)(const EncoderArgs&),
                         std::unique_ptr<process::Child>& child, int& fd, int& pipe_bytes) {
  child = MORVIX_TRY(media::start_encoder_child(ffmpeg, a, argv, false));
  fd = child->stdin_fd();
  if (fd < 0) {
    child->kill();
    return fail(std::string(encoder_msg::kNoStdin));
  }
  pipe_bytes = process::enlarge_pipe(fd);
  if (auto st = make_nonblocking(fd); !st) {
    child->kill();
    return st;
  }
  return {};
}

}  // namespace

namespace {
// Two slices on two threads, whatever the machine: libx264's own count (1.5 a core, three on two
// cores) cost about 15 % more processor time a picture on two cores for no picture sooner, and
// each further slice costs bytes.
constexpr int kLiveX264Slices = 2;
std::string live_x264_threads() {
  return "threads=" + dec(kLiveX264Slices) + ":sliced-threads=1:sync-lookahead=0";
}
}  // namespace

std::string_view live_x264_preset(uint32_t width, uint32_t height) {
  return uint64_t{width} * height > uint64_t{1280} * 720 ? "ultrafast" : "superfast";
}

std::vector<std::string> live_encoder_argv(const EncoderArgs& a) {
  std::vector<std::string> v = {"-hide_banner", "-loglevel", "error", "-y", "-f", "matroska", "-i", "pipe:0"};
  if (a.kind == EncoderKind::H264Nvenc) {
    media::append_codec_args(v, EncoderKind::H264Nvenc, a.bitrate, {});
  } else {
    media::append_codec_args(v, EncoderKind::Libx264, a.bitrate, live_x264_preset(a.width, a.height));
    // Threads for live use, the picture settings unchanged: each picture is cut into slices
    // encoded side by side, so one picture is in flight instead of one per thread (a 1080p frame
    // of libx264 holds ≈ 7 MB) and none waits in a look-ahead; on two cores this is also ≈ 10 %
    // less processor time than threads on whole frames, for ≈ 1 % more bytes.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (*it == "-x264-params" && it + 1 != v.end()) {
        *(it + 1) += ":" + live_x264_threads();
        break;
      }
    }
  }
  // No B-frames: the encoder's decode times of reordered frames ignore gaps between stamps, and the
  // file would then hold each gap as a composition offset that shortens the track.
  v.insert(v.end(), {"-bf", "0"});
  const std::string rate = dec(std::max<uint32_t>(a.fps, 1));
  // A key frame at least every 2 s of the take's own time, however many frames were dropped: each
  // one ends a fragment, and flushing every packet puts the fragment in the file at once.
  v.insert(v.end(), {"-g", dec(2 * uint64_t{std::max<uint32_t>(a.fps, 1)}), "-force_key_frames",
                     "expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+2))", "-fps_mode", "vfr", "-r", rate,
                     "-pix_fmt", "yuv420p", "-movflags", std::string(media::kFragmentedMovflags),
                     "-flush_packets", "1", "-f", "mp4", media::ffmpeg_path_arg(a.output)});
  return v;
}

// ---- the live encoder ----

struct LiveEncoder::State {
  virtual ~State() = default;
  virtual bool busy() const = 0;
  virtual Status send(uint64_t stamp_ns, std::span<const uint8_t> bgra) = 0;
  virtual Status send_i420(uint64_t stamp_ns, std::span<const uint8_t> i420) = 0;
  virtual Status send_i420_taking(uint64_t stamp_ns, std::vector<uint8_t>& i420) {
    return send_i420(stamp_ns, i420);
  }
  virtual Status repeat(uint64_t stamp_ns) = 0;
  virtual Result<bool> pump(uint64_t deadline) = 0;
  virtual Result<uint64_t> finish() = 0;
  virtual uint64_t frames_sent() const = 0;
  virtual bool in_process() const = 0;

  void kill() {
    if (child) child->kill();
  }
  // Closes the input and gives ffmpeg its grace to complete the file (a discarded encoder).
  void discard() {
    if (!child) return;
    child->close_stdin();
    media::reap_within(*child, media::kDiscardGrace);
  }
  int pid() const { return child ? static_cast<int>(child->pid()) : -1; }

  std::unique_ptr<process::Child> child;  // the ffmpeg our stream goes to

  uint32_t width = 0;  // even
  uint32_t height = 0;
  uint32_t in_width = 0;  // as given: the BGRA frames' size
  uint32_t in_height = 0;
  int pipe_bytes = 0;
};

namespace {

// Stamped I420 frames in a Matroska stream through the pipe, for an encoder that only ffmpeg
// drives (a hardware one).
struct PipeState final : LiveEncoder::State {
  int fd = -1;
  uint64_t sent = 0;
  // The frame being handed over: its Cluster prefix, then its picture.
  std::string prefix;
  std::vector<uint8_t> picture;
  uint64_t done = 0;  // bytes of prefix + picture already written
  bool pending = false;
  Error broken;  // set once a write failed: every later call fails the same way
  bool is_broken = false;

  ~PipeState() override { discard(); }

  uint64_t total() const { return prefix.size() + picture.size(); }

  // One non-blocking write of what waits; false when the pipe is full.
  Result<bool> write_some() {
    while (pending) {
      iovec iov[2];
      int n = 0;
      if (done < prefix.size()) {
        iov[n++] = {prefix.data() + done, prefix.size() - done};
        iov[n++] = {picture.data(), picture.size()};
      } else {
        iov[n++] = {picture.data() + (done - prefix.size()), picture.size() - (done - prefix.size())};
      }
      const ssize_t w = ::writev(fd, iov, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return false;
        is_broken = true;
        broken = media::encoder_write_failure(*child, Error::from_errno(errno));
        return fail(broken);
      }
      done += static_cast<uint64_t>(w);
      if (done >= total()) {
        pending = false;
        ++sent;
      }
    }
    return true;
  }

  Result<bool> pump_until(uint64_t deadline) {
    if (is_broken) return fail(broken);
    for (;;) {
      if (!MORVIX_TRY(write_some())) {
        const uint64_t now = qpc_now();
        if (now >= deadline) return false;
        const uint64_t wait_ms = std::min<uint64_t>((deadline - now) / 1'000'000 + 1, 1000);
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(wait_ms)) < 0 && errno != EINTR) {
          return fail(Error::from_errno(errno));
        }
        continue;
      }
      return true;
    }
  }

  // Bytes written and not yet read by ffmpeg.
  int unread() const {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
  }

  Status start(const std::filesystem::path& ffmpeg, const EncoderArgs& a,
               std::chrono::milliseconds ready_timeout) {
    // Should we die, the end of its input ends it, and it completes the fragment it was writing.
    MORVIX_TRY(start_piped_child(ffmpeg, a, live_encoder_argv, child, fd, pipe_bytes));
    prefix = matroska_header(a.width, a.height, a.fps);
    done = 0;
    pending = true;
    const uint64_t deadline = qpc_now() + static_cast<uint64_t>(ready_timeout.count()) * 1'000'000;
    if (!MORVIX_TRY(pump_until(deadline))) return fail(std::string(encoder_msg::kNotReady));
    sent = 0;  // the header is no frame
    // ffmpeg has read the header once the pipe is empty: it is then waiting for frames.
    while (unread() > 0) {
      if (child->try_wait()) return fail(media::encoder_write_failure(*child, Error::from_errno(EPIPE)));
      if (qpc_now() >= deadline) return fail(std::string(encoder_msg::kNotReady));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {};
  }

  bool busy() const override { return pending; }

  Status hand_over(uint64_t stamp_ns) {
    prefix = matroska_frame_prefix(stamp_ns, picture.size());
    done = 0;
    pending = true;
    (void)MORVIX_TRY(write_some());
    return {};
  }

  Status send(uint64_t stamp_ns, std::span<const uint8_t> bgra) override {
    if (!child || fd < 0) return fail(std::string(encoder_msg::kClosed));
    if (is_broken) return fail(broken);
    MORVIX_TRY(check_frame(bgra, in_width, in_height));
    picture.resize(i420_size(width, height));
    convert_i420(bgra, in_width, width, height, picture.data());
    return hand_over(stamp_ns);
  }

  Status send_i420(uint64_t stamp_ns, std::span<const uint8_t> i420) override {
    if (!child || fd < 0) return fail(std::string(encoder_msg::kClosed));
    if (is_broken) return fail(broken);
    MORVIX_TRY(check_i420(i420, width, height));
    picture.assign(i420.begin(), i420.begin() + static_cast<std::ptrdiff_t>(i420_size(width, height)));
    return hand_over(stamp_ns);
  }

  Status repeat(uint64_t stamp_ns) override {
    if (!child || fd < 0) return fail(std::string(encoder_msg::kClosed));
    if (is_broken) return fail(broken);
    if (picture.empty()) return fail(std::string(encoder_msg::kClosed));
    return hand_over(stamp_ns);
  }

  Result<bool> pump(uint64_t deadline) override {
    if (!child || fd < 0) return fail(std::string(encoder_msg::kClosed));
    return pump_until(deadline);
  }

  Result<uint64_t> finish() override {
    if (!child) return fail(std::string(encoder_msg::kWaitFailed), Error(std::string(encoder_msg::kClosed)));
    if (pending && !is_broken) {
      // The last frame is the take's; ffmpeg takes it once it has encoded what it holds.
      (void)pump_until(UINT64_MAX);
    }
    fd = -1;
    auto c = std::move(child);
    MORVIX_TRY(media::close_and_wait(*c));
    return sent;
  }

  uint64_t frames_sent() const override { return sent; }
  bool in_process() const override { return false; }
};

// The AVCDecoderConfigurationRecord of the first SPS and PPS among length-prefixed NAL units.
std::string avcc_of(const x264_nal_t* nals, int count) {
  std::string sps, pps;
  for (int i = 0; i < count; ++i) {
    // Each payload starts with its 4-byte length (b_annexb off).
    std::string_view unit(reinterpret_cast<const char*>(nals[i].p_payload) + 4,
                          static_cast<size_t>(nals[i].i_payload) - 4);
    if (nals[i].i_type == NAL_SPS && sps.empty()) sps = unit;
    if (nals[i].i_type == NAL_PPS && pps.empty()) pps = unit;
  }
  std::string out;
  if (sps.size() < 4) return out;
  auto u16 = [&](size_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  };
  // Version 1, profile, compatibility and level from the SPS, 4-byte lengths, one SPS, one PPS.
  out.push_back(1);
  out.append(sps, 1, 3);
  out.push_back(static_cast<char>(0xFF));
  out.push_back(static_cast<char>(0xE1));
  u16(sps.size());
  out += sps;
  out.push_back(1);
  u16(pps.size());
  out += pps;
  return out;
}

// libx264 in our process on an encoder thread: the recording loop puts each picture into a free
// one of a small pool and queues it; the encoder thread encodes it and writes the packet into the
// fragmented MP4 itself (no muxing process, no pipe, no second copy of the stream).
struct X264State final : LiveEncoder::State {
  struct Picture {
    std::vector<uint8_t> data;
    int refs = 0;  // queued uses, under `mutex`
  };
  struct Item {
    size_t picture;
    int64_t pts;  // slots
    uint64_t stamp_ns;
  };

  uint32_t fps = 60;
  size_t capacity = kLiveQueueFrames;
  x264_t* encoder = nullptr;
  std::string sei;                        // libx264's own note, put before the first frame
  std::unique_ptr<media::Mp4Writer> mux;  // the encoder thread's once it runs

  mutable std::mutex mutex;
  std::condition_variable work;  // an item or the close for the encoder thread
  std::condition_variable room;  // a free place in the queue for the loop
  std::deque<Item> queue;
  std::deque<Picture> pictures;  // a deque: growing it moves no picture the encoder thread reads
  std::optional<size_t> last;    // the picture of the latest send (the loop's)
  bool closing = false;
  bool failed = false;
  Error error;
  uint64_t encoded = 0;  // frames whose packets went into the file
  std::thread thread;

  // The encoder thread's own.
  std::string packet_bytes;
  int64_t last_pts = -1;
  int64_t last_key = 0;
  bool any_key = false;

  // Encodes what waits and completes the file.
  ~X264State() override {
    stop_thread();
    if (encoder) x264_encoder_close(encoder);
  }

  Status start(const EncoderArgs& a) {
    fps = rate_of(a);
    x264_param_t p;
    const std::string preset(live_x264_preset(a.width, a.height));
    if (x264_param_default_preset(&p, preset.c_str(), nullptr) < 0)
      return fail(std::string(encoder_msg::kNotReady));
    // What live_encoder_argv gives ffmpeg's libx264: crf 18 under the same VBV, no B-frames,
    // a key frame at least every 2 s, square pixels, BT.601 limited range, sliced threads.
    p.i_log_level = X264_LOG_ERROR;
    p.i_width = static_cast<int>(a.width);
    p.i_height = static_cast<int>(a.height);
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = fps;
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = fps;
    p.b_vfr_input = 1;
    p.i_bframe = 0;
    p.i_keyint_max = static_cast<int>(2 * fps);
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = 18;
    p.rc.i_vbv_max_bitrate = static_cast<int>((a.bitrate + a.bitrate / 2) / 1000);
    p.rc.i_vbv_buffer_size = static_cast<int>(uint32_t(2 * a.bitrate) / 1000);
    p.vui.i_sar_width = 1;
    p.vui.i_sar_height = 1;
    p.vui.i_colmatrix = 6;
    p.vui.b_fullrange = 0;
    p.i_threads = kLiveX264Slices;  // as live_x264_threads()
    p.b_sliced_threads = 1;
    p.i_sync_lookahead = 0;
    p.b_repeat_headers = 0;
    p.b_annexb = 0;
    // libx264's own threads take the name of the thread that opens it: per-thread readings of the
    // process (/proc/PID/task) then tell them from ours.
    char caller_name[16] = {};
    const bool named = pthread_getname_np(pthread_self(), caller_name, sizeof caller_name) == 0;
    pthread_setname_np(pthread_self(), "x264-worker");
    encoder = x264_encoder_open(&p);
    if (named) pthread_setname_np(pthread_self(), caller_name);
    if (encoder == nullptr) return fail(std::string(encoder_msg::kNotReady));
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder, &nals, &count) < 0) return fail(std::string(encoder_msg::kNotReady));
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type == NAL_SEI)
        sei.append(reinterpret_cast<const char*>(nals[i].p_payload), static_cast<size_t>(nals[i].i_payload));
    }
    const std::string avcc = avcc_of(nals, count);
    // The file is there from the start; a disk that refuses it fails the first frame after, as a
    // write to it would.
    auto opened = media::Mp4Writer::open(
        a.output, a.width, a.height, fps,
        std::span(reinterpret_cast<const uint8_t*>(avcc.data()), avcc.size()), media::Mp4Layout::fragmented);
    if (opened) {
      mux = std::move(*opened);
    } else {
      failed = true;
      error = Error(std::string(encoder_msg::kWriteFailed), std::move(opened.error()));
    }
    capacity = std::max<size_t>(kLiveQueueFrames, kLiveQueueBytes / i420_size(width, height));
    pictures.resize(std::min<size_t>(capacity, kLiveQueueFrames) + 2);
    try {
      thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "live-encode");
        run();
      });
    } catch (const std::exception& e) {
      return fail(std::string(encoder_msg::kNotReady), Error(e.what()));
    }
    return {};
  }

  void stop_thread() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    work.notify_all();
    if (thread.joinable()) thread.join();
  }

  void set_failed(Error e) {
    std::lock_guard lock(mutex);
    if (!failed) {
      failed = true;
      error = std::move(e);
    }
    room.notify_all();
  }

  bool has_failed() const {
    std::lock_guard lock(mutex);
    return failed;
  }

  // Encodes one picture (none: drains the delayed frames) and writes its packet into the file.
  Status encode(const Picture* picture, int64_t pts) {
    x264_picture_t in;
    x264_picture_t got;
    x264_picture_init(&in);
    x264_nal_t* nals = nullptr;
    int count = 0;
    int bytes = 0;
    if (picture != nullptr) {
      in.img.i_csp = X264_CSP_I420;
      in.img.i_plane = 3;
      uint8_t* y = const_cast<uint8_t*>(picture->data.data());
      in.img.plane[0] = y;
      in.img.plane[1] = y + size_t{width} * height;
      in.img.plane[2] = in.img.plane[1] + size_t{width / 2} * (height / 2);
      in.img.i_stride[0] = static_cast<int>(width);
      in.img.i_stride[1] = in.img.i_stride[2] = static_cast<int>(width / 2);
      in.i_pts = pts;
      // A key frame at least every 2 s of the take's own time, however many slots were dropped.
      if (!any_key || pts - last_key >= int64_t{2} * fps) {
        in.i_type = X264_TYPE_IDR;
        any_key = true;
        last_key = pts;
      }
      bytes = x264_encoder_encode(encoder, &nals, &count, &in, &got);
    } else {
      bytes = x264_encoder_encode(encoder, &nals, &count, nullptr, &got);
    }
    if (bytes < 0) return fail(std::string(encoder_msg::kWriteFailed), Error("libx264"));
    if (bytes == 0) return {};
    // The payloads lie one after the other.
    std::string_view packet(reinterpret_cast<const char*>(nals[0].p_payload), static_cast<size_t>(bytes));
    packet_bytes.clear();
    if (encoded == 0) packet_bytes += sei;
    packet_bytes += packet;
    // Without B-frames a packet is shown when it is decoded; the stamps only grow.
    const int64_t shown = std::max<int64_t>(got.i_pts, last_pts + 1);
    last_pts = shown;
    if (!mux) return fail(std::string(encoder_msg::kClosed));
    if (auto st = mux->write(media::H264Packet{
            std::span(reinterpret_cast<const uint8_t*>(packet_bytes.data()), packet_bytes.size()), shown,
            shown, got.b_keyframe != 0});
        !st) {
      return fail(std::string(encoder_msg::kWriteFailed), std::move(st.error()));
    }
    std::lock_guard lock(mutex);
    ++encoded;
    return {};
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return closing || !queue.empty(); });
      if (failed) return;
      if (queue.empty()) break;  // closing, and everything queued is encoded
      const Item item = queue.front();
      queue.pop_front();
      Picture* picture = &pictures[item.picture];
      lock.unlock();
      // libx264 copies the picture in: it is free again as soon as the call returns.
      auto st = encode(picture, item.pts);
      lock.lock();
      --picture->refs;
      // One encoded picture's buffer is kept for the next send to give the capture back; those a
      // burst of the queue left are freed, so the queue's memory follows its use.
      std::vector<uint8_t> unused;
      if (picture->refs == 0 && last != item.picture && idle_buffers() > 1) unused.swap(picture->data);
      room.notify_all();
      if (!st) {
        lock.unlock();
        return set_failed(std::move(st.error()));
      }
      if (!unused.empty()) {
        lock.unlock();
        unused = {};
        lock.lock();
      }
    }
    lock.unlock();
    while (x264_encoder_delayed_frames(encoder) > 0) {
      if (auto st = encode(nullptr, 0); !st) return set_failed(std::move(st.error()));
    }
    if (mux) {
      if (auto st = mux->finish(); !st)
        return set_failed(Error(std::string(encoder_msg::kWriteFailed), std::move(st.error())));
    }
  }

  Status usable() const {
    std::lock_guard lock(mutex);
    if (closing) return fail(std::string(encoder_msg::kClosed));
    if (failed) return fail(error);
    return {};
  }

  bool busy() const override {
    std::lock_guard lock(mutex);
    return queue.size() >= capacity;
  }

  // `reserved`: free_picture counted this use already.
  void push(size_t picture, uint64_t stamp_ns, bool reserved = false) {
    {
      std::lock_guard lock(mutex);
      if (!reserved) ++pictures[picture].refs;
      last = picture;
      queue.push_back(Item{picture, slot_of(stamp_ns, fps), stamp_ns});
    }
    work.notify_one();
  }

  // Pictures nothing queued refers to that still hold a buffer; under `mutex`.
  size_t idle_buffers() const {
    size_t n = 0;
    for (size_t i = 0; i < pictures.size(); ++i)
      if (pictures[i].refs == 0 && last != i && !pictures[i].data.empty()) ++n;
    return n;
  }

  // A picture nothing queued refers to, one with a buffer first (the send gives that buffer to the
  // capture, which then allocates none); only this thread writes one.
  Picture& free_picture() {
    size_t free_one = pictures.size();
    {
      std::lock_guard lock(mutex);
      for (size_t i = 0; i < pictures.size(); ++i) {
        if (pictures[i].refs != 0 || last == i) continue;
        if (free_one == pictures.size() || pictures[free_one].data.empty()) free_one = i;
        if (!pictures[free_one].data.empty()) break;
      }
      if (free_one == pictures.size()) pictures.emplace_back();
      // Reserved while this thread fills it: the encoder thread looks at idle buffers.
      ++pictures[free_one].refs;
    }
    picked = free_one;
    return pictures[free_one];
  }
  size_t picked = 0;

  Status send(uint64_t stamp_ns, std::span<const uint8_t> bgra) override {
    MORVIX_TRY(usable());
    MORVIX_TRY(check_frame(bgra, in_width, in_height));
    Picture& p = free_picture();
    p.data.resize(i420_size(width, height));
    convert_i420(bgra, in_width, width, height, p.data.data());
    push(picked, stamp_ns, true);
    return {};
  }

  Status send_i420(uint64_t stamp_ns, std::span<const uint8_t> i420) override {
    MORVIX_TRY(usable());
    MORVIX_TRY(check_i420(i420, width, height));
    Picture& p = free_picture();
    p.data.assign(i420.begin(), i420.begin() + static_cast<std::ptrdiff_t>(i420_size(width, height)));
    push(picked, stamp_ns, true);
    return {};
  }

  Status send_i420_taking(uint64_t stamp_ns, std::vector<uint8_t>& i420) override {
    MORVIX_TRY(usable());
    MORVIX_TRY(check_i420(i420, width, height));
    Picture& p = free_picture();
    std::swap(p.data, i420);
    push(picked, stamp_ns, true);
    return {};
  }

  Status repeat(uint64_t stamp_ns) override {
    MORVIX_TRY(usable());
    if (!last) return fail(std::string(encoder_msg::kClosed));
    push(*last, stamp_ns);
    return {};
  }

  Result<bool> pump(uint64_t deadline) override {
    MORVIX_TRY(usable());
    std::unique_lock lock(mutex);
    for (;;) {
      if (failed) return fail(error);
      if (queue.size() < capacity) return true;
      const uint64_t now = qpc_now();
      if (now >= deadline) return false;
      room.wait_for(lock, std::chrono::nanoseconds(std::min<uint64_t>(deadline - now, kNsPerSecond)));
    }
  }

  Result<uint64_t> finish() override {
    if (has_closed())
      return fail(std::string(encoder_msg::kWaitFailed), Error(std::string(encoder_msg::kClosed)));
    stop_thread();
    if (has_failed()) return fail(error);
    return encoded;
  }

  bool has_closed() const {
    std::lock_guard lock(mutex);
    return closing;
  }

  uint64_t frames_sent() const override {
    std::lock_guard lock(mutex);
    return encoded;
  }
  bool in_process() const override { return true; }
};

}  // namespace

LiveEncoder::LiveEncoder() = default;
LiveEncoder::LiveEncoder(LiveEncoder&&) noexcept = default;
LiveEncoder& LiveEncoder::operator=(LiveEncoder&&) noexcept = default;

// Each kind completes its file on its own way out (see discard).
LiveEncoder::~LiveEncoder() = default;

Result<LiveEncoder> LiveEncoder::spawn(const std::filesystem::path& ffmpeg, const EncoderArgs& args,
                                       std::chrono::milliseconds ready_timeout) {
  if (args.width < 2 || args.height < 2)
    return fail(fill_placeholders(encoder_msg::kTooSmall, {dec(args.width), dec(args.height)}));
  EncoderArgs a = args;
  a.width = args.width & ~1u;
  a.height = args.height & ~1u;
  std::unique_ptr<State> state;
  if (a.kind == EncoderKind::Libx264) {
    auto x = std::make_unique<X264State>();
    x->width = a.width;
    x->height = a.height;
    MORVIX_TRY(x->start(a));
    state = std::move(x);
  } else {
    auto p = std::make_unique<PipeState>();
    p->width = a.width;
    p->height = a.height;
    p->in_width = args.width;
    p->in_height = args.height;
    MORVIX_TRY(p->start(ffmpeg, a, ready_timeout));
    state = std::move(p);
  }
  state->in_width = args.width;
  state->in_height = args.height;
  LiveEncoder enc;
  enc.s_ = std::move(state);
  return enc;
}

bool LiveEncoder::busy() const { return s_->busy(); }
Status LiveEncoder::send(uint64_t stamp_ns, std::span<const uint8_t> bgra) {
  return s_->send(stamp_ns, bgra);
}
Status LiveEncoder::send_i420(uint64_t stamp_ns, std::span<const uint8_t> i420) {
  return s_->send_i420(stamp_ns, i420);
}
Status LiveEncoder::send_i420_taking(uint64_t stamp_ns, std::vector<uint8_t>& i420) {
  return s_->send_i420_taking(stamp_ns, i420);
}
Status LiveEncoder::repeat(uint64_t stamp_ns) { return s_->repeat(stamp_ns); }
Result<bool> LiveEncoder::pump(uint64_t deadline) { return s_->pump(deadline); }
Result<uint64_t> LiveEncoder::finish() { return s_->finish(); }
void LiveEncoder::kill() { s_->kill(); }
uint64_t LiveEncoder::frames_sent() const { return s_->frames_sent(); }
uint32_t LiveEncoder::width() const { return s_->width; }
uint32_t LiveEncoder::height() const { return s_->height; }
int LiveEncoder::pid() const { return s_->pid(); }
int LiveEncoder::pipe_size() const { return s_->pipe_bytes; }
bool LiveEncoder::in_process() const { return s_->in_process(); }

}  // namespace morvix::capture
