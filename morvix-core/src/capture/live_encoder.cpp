#include "morvix/capture/live_encoder.h"

#include <fcntl.h>
#include <libyuv/convert.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "morvix/capture/matroska.h"
#include "morvix/common.h"
#include "morvix/media/encoder_child.h"
#include "morvix/media/ffmpeg_args.h"
#include "morvix/process.h"

namespace morvix::capture {

using media::EncoderArgs;
using media::EncoderKind;
namespace encoder_msg = media::encoder_msg;

namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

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
  std::unique_ptr<process::Child> child;
  int fd = -1;
  int pipe_bytes = 0;
  uint32_t width = 0;  // even
  uint32_t height = 0;
  uint32_t in_width = 0;  // as given: the BGRA frames' size
  uint32_t in_height = 0;
  uint64_t sent = 0;
  // The frame being handed over: its Cluster prefix, then its picture.
  std::string prefix;
  std::vector<uint8_t> picture;
  uint64_t done = 0;  // bytes of prefix + picture already written
  bool pending = false;
  Error broken;  // set once a write failed: every later call fails the same way
  bool is_broken = false;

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

  Result<bool> pump(uint64_t deadline) {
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
};

LiveEncoder::LiveEncoder() : s_(std::make_unique<State>()) {}
LiveEncoder::LiveEncoder(LiveEncoder&&) noexcept = default;
LiveEncoder& LiveEncoder::operator=(LiveEncoder&&) noexcept = default;

LiveEncoder::~LiveEncoder() {
  if (!s_ || !s_->child) return;
  s_->child->close_stdin();
  media::reap_within(*s_->child, media::kDiscardGrace);
}

Result<LiveEncoder> LiveEncoder::spawn(const std::filesystem::path& ffmpeg, const EncoderArgs& args,
                                       std::chrono::milliseconds ready_timeout) {
  if (args.width < 2 || args.height < 2)
    return fail(fill_placeholders(encoder_msg::kTooSmall, {dec(args.width), dec(args.height)}));
  EncoderArgs a = args;
  a.width = args.width & ~1u;
  a.height = args.height & ~1u;
  // Should we die, the end of its input ends it, and it completes the fragment it was writing.
  auto child = MORVIX_TRY(media::start_encoder_child(ffmpeg, std::move(a), live_encoder_argv, false));

  LiveEncoder enc;
  State& s = *enc.s_;
  s.child = std::move(child);
  s.fd = s.child->stdin_fd();
  if (s.fd < 0) {
    s.child->kill();
    return fail(std::string(encoder_msg::kNoStdin));
  }
  s.pipe_bytes = process::enlarge_pipe(s.fd);
  const int flags = ::fcntl(s.fd, F_GETFL);
  if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    s.child->kill();
    return fail(std::string(encoder_msg::kNoStdin), Error::from_errno(errno));
  }
  s.width = a.width;
  s.height = a.height;
  s.in_width = args.width;
  s.in_height = args.height;
  s.prefix = matroska_header(a.width, a.height, a.fps);
  s.done = 0;
  s.pending = true;
  const uint64_t deadline = qpc_now() + static_cast<uint64_t>(ready_timeout.count()) * 1'000'000;
  if (!MORVIX_TRY(s.pump(deadline))) return fail(std::string(encoder_msg::kNotReady));
  s.sent = 0;  // the header is no frame
  // ffmpeg has read the header once the pipe is empty: it is then waiting for frames.
  while (s.unread() > 0) {
    if (s.child->try_wait()) return fail(media::encoder_write_failure(*s.child, Error::from_errno(EPIPE)));
    if (qpc_now() >= deadline) return fail(std::string(encoder_msg::kNotReady));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return enc;
}

bool LiveEncoder::busy() const { return s_->pending; }

Status LiveEncoder::send(uint64_t stamp_ns, std::span<const uint8_t> bgra) {
  State& s = *s_;
  if (!s.child || s.fd < 0) return fail(std::string(encoder_msg::kClosed));
  if (s.is_broken) return fail(s.broken);
  const uint64_t need = uint64_t{s.in_width} * s.in_height * 4;
  if (bgra.size() < need)
    return fail(fill_placeholders(encoder_msg::kFrameShort, {dec(bgra.size()), dec(need)}));
  const uint32_t w = s.width;
  const uint32_t h = s.height;
  s.picture.resize(i420_size(w, h));
  uint8_t* y = s.picture.data();
  uint8_t* u = y + size_t{w} * h;
  uint8_t* v = u + size_t{w / 2} * (h / 2);
  // libyuv's "ARGB" is B, G, R, A in memory: X11's order. BT.601, limited range.
  libyuv::ARGBToI420(bgra.data(), static_cast<int>(s.in_width * 4), y, static_cast<int>(w), u,
                     static_cast<int>(w / 2), v, static_cast<int>(w / 2), static_cast<int>(w),
                     static_cast<int>(h));
  s.prefix = matroska_frame_prefix(stamp_ns, s.picture.size());
  s.done = 0;
  s.pending = true;
  (void)MORVIX_TRY(s.write_some());
  return {};
}

Result<bool> LiveEncoder::pump(uint64_t deadline) {
  if (!s_->child || s_->fd < 0) return fail(std::string(encoder_msg::kClosed));
  return s_->pump(deadline);
}

Result<uint64_t> LiveEncoder::finish() {
  State& s = *s_;
  if (!s.child) return fail(std::string(encoder_msg::kWaitFailed), Error(std::string(encoder_msg::kClosed)));
  if (s.pending && !s.is_broken) {
    // The last frame is the take's; ffmpeg takes it once it has encoded what it holds.
    (void)s.pump(UINT64_MAX);
  }
  s.fd = -1;
  auto child = std::move(s.child);
  MORVIX_TRY(media::close_and_wait(*child));
  return s.sent;
}

void LiveEncoder::kill() {
  if (s_->child) s_->child->kill();
}

uint64_t LiveEncoder::frames_sent() const { return s_->sent; }
uint32_t LiveEncoder::width() const { return s_->width; }
uint32_t LiveEncoder::height() const { return s_->height; }
int LiveEncoder::pid() const { return s_->child ? static_cast<int>(s_->child->pid()) : -1; }
int LiveEncoder::pipe_size() const { return s_->pipe_bytes; }

}  // namespace morvix::capture
