#include "morvix/capture/encoder.h"

#include <fcntl.h>
#include <libyuv/convert.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "morvix/capture/matroska.h"
#include "morvix/common.h"
#include "morvix/process.h"

namespace morvix::capture {

namespace {

// How long a discarded encoder may take to complete its file after its input closed.
constexpr auto kDiscardGrace = std::chrono::seconds(10);

// How long a failed write waits for ffmpeg's own words on why it stopped reading.
constexpr auto kExitWordsGrace = std::chrono::seconds(2);

std::string dec(uint64_t v) { return std::to_string(v); }

void reap_within(process::Child& child, std::chrono::steady_clock::duration grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!child.try_wait() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A write that failed because ffmpeg stopped reading: the cause is what ffmpeg said (a full disk's
// "No space left on device"), above the system's error.
Error write_failure(process::Child& child, Error system) {
  reap_within(child, kExitWordsGrace);
  const std::string said(trim_unicode(child.stderr_text()));
  Error cause = said.empty() ? std::move(system) : Error(said, std::move(system));
  return Error(std::string(encoder_msg::kWriteFailed), std::move(cause));
}

struct RateArgs {
  uint32_t b, maxrate, bufsize;
};
// Unsigned 32-bit arithmetic on purpose: the rates are what ffmpeg has always been given.
RateArgs rates(uint32_t b) { return RateArgs{b, b + b / 2, 2 * b}; }

void nvenc_args(std::vector<std::string>& v, uint32_t bitrate) {
  const RateArgs r = rates(bitrate);
  v.insert(v.end(), {"-c:v", "h264_nvenc", "-preset", "p5", "-tune", "hq", "-rc", "vbr", "-cq", "18", "-b:v",
                     dec(r.b), "-maxrate", dec(r.maxrate), "-bufsize", dec(r.bufsize)});
}

void x264_args(std::vector<std::string>& v, uint32_t bitrate, std::string_view preset) {
  const RateArgs r = rates(bitrate);
  // sar=1/1 makes the probe print "W x H [SAR 1:1 …]," so the size token stands alone.
  v.insert(v.end(), {"-c:v", "libx264", "-preset", std::string(preset), "-crf", "18", "-maxrate",
                     dec(r.maxrate), "-bufsize", dec(r.bufsize), "-x264-params", "sar=1/1"});
}

// Closes the input and waits for ffmpeg; a non-zero exit carries its trimmed standard error.
Status close_and_wait(process::Child& child) {
  child.close_stdin();
  auto status = child.wait();
  if (!status) return fail(std::string(encoder_msg::kWaitFailed), std::move(status.error()));
  if (!status->success()) {
    // A child ended by a signal reports the shell's 128 + signal, never a misleading 0.
    const int code = status->signaled() ? 128 + status->signal : status->code;
    const std::string text(trim_unicode(child.stderr_text()));
    return fail(fill_placeholders(encoder_msg::kExitCode, {std::to_string(code), text}));
  }
  return {};
}

// Starts ffmpeg with the arguments `argv_of` makes of `args`, in the output's folder, standard
// input a pipe, standard error drained by the runner from the start (a chatty ffmpeg can never
// fill that pipe and stall us).
Result<std::unique_ptr<process::Child>> start_child(const std::filesystem::path& ffmpeg, EncoderArgs args,
                                                    std::vector<std::string> (*argv_of)(const EncoderArgs&),
                                                    bool die_with_parent = true) {
  // The child works in the output's folder (a burn-in filter names its subtitle file relative to
  // it), so a relative output path must not be resolved a second time against that folder.
  std::error_code ec;
  std::filesystem::path out = std::filesystem::absolute(args.output, ec);
  if (!ec) args.output = out;
  std::optional<std::filesystem::path> cwd;
  if (args.output.has_parent_path()) {
    // A folder that cannot be made is not our failure to report: ffmpeg then fails to open the
    // output and says so in its own words.
    std::filesystem::create_directories(args.output.parent_path(), ec);
    if (std::filesystem::is_directory(args.output.parent_path(), ec)) cwd = args.output.parent_path();
  }
  process::SpawnOptions opts;
  opts.argv.push_back(ffmpeg.string());
  for (auto& a : argv_of(args)) opts.argv.push_back(std::move(a));
  opts.cwd = cwd;
  opts.in = process::Stdio::Pipe;
  opts.out = process::Stdio::Null;
  opts.err = process::Stdio::Pipe;
  opts.die_with_parent = die_with_parent;
  auto child = process::Child::spawn(opts);
  if (!child)
    return fail(fill_placeholders(encoder_msg::kSpawnFailed, {ffmpeg.string()}), std::move(child.error()));
  return std::make_unique<process::Child>(std::move(*child));
}

constexpr std::string_view kFragmented = "+frag_keyframe+empty_moov+default_base_moof";

}  // namespace

EncoderKind h264_encoder_from_setting(const std::optional<std::string>& value) {
  if (value && *value == "h264_nvenc") return EncoderKind::H264Nvenc;
  // libx264 is the platform's own choice: nothing else is listed here without a GPU to run it.
  return EncoderKind::Libx264;
}

EncoderKind default_h264_encoder() { return h264_encoder_from_setting(env_var("MORVIX_H264_ENCODER")); }

std::vector<std::string> encoder_argv(const EncoderArgs& a) {
  const uint32_t even_w = a.width & ~1u;
  const uint32_t even_h = a.height & ~1u;

  std::vector<std::string> v = {"-hide_banner",
                                "-loglevel",
                                "error",
                                "-y",
                                "-f",
                                "rawvideo",
                                "-pixel_format",
                                "bgra",
                                "-video_size",
                                dec(a.width) + "x" + dec(a.height),
                                "-framerate",
                                dec(a.fps),
                                "-i",
                                "-"};
  switch (a.kind) {
    case EncoderKind::H264Nvenc:
      nvenc_args(v, a.bitrate);
      break;
    case EncoderKind::Libx264:
      x264_args(v, a.bitrate, "veryfast");
      break;
    case EncoderKind::ProResKs:
      v.insert(v.end(), {"-c:v", "prores_ks", "-profile:v", "3", "-vendor", "apl0"});
      break;
  }
  std::vector<std::string> filters;
  if (even_w != a.width || even_h != a.height) {
    filters.push_back("crop=" + dec(even_w) + ":" + dec(even_h) + ":0:0");
  }
  if (a.extra_filter) filters.push_back(*a.extra_filter);
  if (!filters.empty()) {
    std::string joined;
    for (size_t i = 0; i < filters.size(); ++i) {
      if (i) joined += ',';
      joined += filters[i];
    }
    v.push_back("-vf");
    v.push_back(std::move(joined));
  }
  const bool prores = a.kind == EncoderKind::ProResKs;
  v.push_back("-pix_fmt");
  v.push_back(prores ? "yuv422p10le" : "yuv420p");
  v.push_back("-movflags");
  v.push_back(a.faststart ? std::string("+faststart") : std::string(kFragmented));
  v.push_back("-f");
  v.push_back(prores ? "mov" : "mp4");
  v.push_back(ffmpeg_path_arg(a.output));
  return v;
}

std::string_view live_x264_preset(uint32_t width, uint32_t height) {
  return uint64_t{width} * height > uint64_t{1280} * 720 ? "ultrafast" : "superfast";
}

std::vector<std::string> live_encoder_argv(const EncoderArgs& a) {
  std::vector<std::string> v = {"-hide_banner", "-loglevel", "error", "-y", "-f", "matroska", "-i", "pipe:0"};
  if (a.kind == EncoderKind::H264Nvenc) {
    nvenc_args(v, a.bitrate);
  } else {
    x264_args(v, a.bitrate, live_x264_preset(a.width, a.height));
  }
  // No B-frames: the encoder's decode times of reordered frames ignore gaps between stamps, and the
  // file would then hold each gap as a composition offset that shortens the track.
  v.insert(v.end(), {"-bf", "0"});
  const std::string rate = dec(std::max<uint32_t>(a.fps, 1));
  // A key frame at least every 2 s of the take's own time, however many frames were dropped: each
  // one ends a fragment, and flushing every packet puts the fragment in the file at once.
  v.insert(v.end(), {"-g", dec(2 * uint64_t{std::max<uint32_t>(a.fps, 1)}), "-force_key_frames",
                     "expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+2))", "-fps_mode", "vfr", "-r", rate,
                     "-pix_fmt", "yuv420p", "-movflags", std::string(kFragmented), "-flush_packets", "1",
                     "-f", "mp4", ffmpeg_path_arg(a.output)});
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
        broken = write_failure(*child, Error::from_errno(errno));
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
  reap_within(*s_->child, kDiscardGrace);
}

Result<LiveEncoder> LiveEncoder::spawn(const std::filesystem::path& ffmpeg, const EncoderArgs& args,
                                       std::chrono::milliseconds ready_timeout) {
  if (args.width < 2 || args.height < 2)
    return fail(fill_placeholders(encoder_msg::kTooSmall, {dec(args.width), dec(args.height)}));
  EncoderArgs a = args;
  a.width = args.width & ~1u;
  a.height = args.height & ~1u;
  // Should we die, the end of its input ends it, and it completes the fragment it was writing.
  auto child = MORVIX_TRY(start_child(ffmpeg, std::move(a), live_encoder_argv, false));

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
    if (s.child->try_wait()) return fail(write_failure(*s.child, Error::from_errno(EPIPE)));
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
  MORVIX_TRY(close_and_wait(*child));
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

EncoderProcess::EncoderProcess() = default;

EncoderProcess::EncoderProcess(EncoderProcess&& other) noexcept
    : child_(std::move(other.child_)),
      frames_written_(other.frames_written_),
      width_(other.width_),
      height_(other.height_) {}

EncoderProcess& EncoderProcess::operator=(EncoderProcess&& other) noexcept {
  if (this != &other) {
    release();
    child_ = std::move(other.child_);
    frames_written_ = other.frames_written_;
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}

EncoderProcess::~EncoderProcess() { release(); }

void EncoderProcess::release() {
  if (!child_) return;
  // Closing the input lets ffmpeg write its index and exit by itself; reaping it here keeps
  // zombies away. Only an ffmpeg that hangs past the grace period is killed (by the Child).
  child_->close_stdin();
  const auto deadline = std::chrono::steady_clock::now() + kDiscardGrace;
  while (!child_->try_wait() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child_.reset();
}

bool EncoderProcess::input_open() const { return child_ && child_->stdin_open(); }

int EncoderProcess::pid() const { return child_ ? static_cast<int>(child_->pid()) : -1; }

Result<EncoderProcess> spawn_encoder(const std::filesystem::path& ffmpeg, const std::filesystem::path& output,
                                     uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate,
                                     EncoderKind kind, bool faststart,
                                     std::optional<std::string> extra_filter) {
  if (width < 2 || height < 2)
    return fail(fill_placeholders(encoder_msg::kTooSmall, {dec(width), dec(height)}));

  EncoderArgs args{output, width, height, fps, bitrate, kind, faststart, std::move(extra_filter)};
  auto child = MORVIX_TRY(start_child(ffmpeg, std::move(args), encoder_argv));

  EncoderProcess enc;
  enc.child_ = std::move(child);
  enc.width_ = width;
  enc.height_ = height;
  if (!enc.child_->stdin_open()) {
    enc.child_->kill();
    return fail(std::string(encoder_msg::kNoStdin));
  }
  process::enlarge_pipe(enc.child_->stdin_fd());
  return enc;
}

Status write_frame(EncoderProcess& encoder, std::string_view frame) {
  const uint64_t need = uint64_t{encoder.width_} * uint64_t{encoder.height_} * 4;
  if (frame.size() < need)
    return fail(fill_placeholders(encoder_msg::kFrameShort, {dec(frame.size()), dec(need)}));
  if (!encoder.input_open()) return fail(std::string(encoder_msg::kClosed));
  auto st = encoder.child_->write_all(frame.substr(0, need));
  if (!st) return fail(write_failure(*encoder.child_, std::move(st.error())));
  ++encoder.frames_written_;
  return {};
}

Result<uint64_t> finish_encoder(EncoderProcess encoder) {
  if (!encoder.child_)
    return fail(std::string(encoder_msg::kWaitFailed), Error(std::string(encoder_msg::kClosed)));
  MORVIX_TRY(close_and_wait(*encoder.child_));
  return encoder.frames_written_;
}

void kill_encoder(EncoderProcess& encoder) {
  if (encoder.child_) encoder.child_->kill();
}

}  // namespace morvix::capture
