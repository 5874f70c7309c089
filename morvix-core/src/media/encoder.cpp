#include "morvix/media/encoder.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "morvix/common/env.h"
#include "morvix/common/text.h"
#include "morvix/media/encoder_child.h"
#include "morvix/media/ffmpeg_args.h"
#include "morvix/media/h264_encoder.h"
#include "morvix/process.h"

namespace morvix::media {

namespace {

constexpr std::string_view kProResColourTags =
    "prores_metadata=color_primaries=bt709:color_trc=bt709:colorspace=smpte170m";

// How long a failed write waits for ffmpeg's own words on why it stopped reading.
constexpr auto kExitWordsGrace = std::chrono::seconds(2);

std::string dec(uint64_t v) { return std::to_string(v); }

struct RateArgs {
  uint32_t b, maxrate, bufsize;
};
// Unsigned 32-bit arithmetic on purpose: the rates are what ffmpeg has always been given.
RateArgs rates(uint32_t b) { return RateArgs{b, b + b / 2, 2 * b}; }

// The codec's part of the command line for `a`.
std::vector<std::string> codec_args(const EncoderArgs& a) {
  std::vector<std::string> v;
  append_codec_args(v, a.kind, a.bitrate, "veryfast", a.rate_cap);
  return v;
}

}  // namespace

void reap_within(process::Child& child, std::chrono::steady_clock::duration grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!child.try_wait() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Error encoder_write_failure(process::Child& child, Error system) {
  reap_within(child, kExitWordsGrace);
  // Standard error is complete only once wait() has joined its reader; an exited child returns at once.
  if (child.try_wait()) (void)child.wait();
  const std::string said(trim_unicode(child.stderr_text()));
  Error cause = said.empty() ? std::move(system) : Error(said, std::move(system));
  return Error(std::string(encoder_msg::kWriteFailed), std::move(cause));
}

void append_codec_args(std::vector<std::string>& v, EncoderKind kind, uint32_t bitrate,
                       std::string_view x264_preset, uint32_t rate_cap) {
  RateArgs r = rates(bitrate);
  // A cap holds the rate to it over any second: a size budget that the rule's 1.5x peak would pass.
  if (rate_cap != 0 && rate_cap < r.maxrate) {
    r.maxrate = rate_cap;
    r.bufsize = rate_cap;
    r.b = std::min(r.b, rate_cap);
  }
  switch (kind) {
    case EncoderKind::H264Nvenc:
      v.insert(v.end(), {"-c:v", "h264_nvenc", "-preset", "p5", "-tune", "hq", "-rc", "vbr", "-cq", "18",
                         "-b:v", dec(r.b), "-maxrate", dec(r.maxrate), "-bufsize", dec(r.bufsize)});
      break;
    case EncoderKind::Libx264:
      // sar=1/1 makes the probe print "W x H [SAR 1:1 …]," so the size token stands alone.
      v.insert(v.end(), {"-c:v", "libx264", "-preset", std::string(x264_preset), "-crf", "18", "-maxrate",
                         dec(r.maxrate), "-bufsize", dec(r.bufsize), "-x264-params", "sar=1/1"});
      break;
    case EncoderKind::ProResKs:
      v.insert(v.end(), {"-c:v", "prores_ks", "-profile:v", "3", "-vendor", "apl0"});
      break;
  }
}

Status close_and_wait(process::Child& child) {
  child.close_stdin();
  const auto status = MORVIX_TRY_CTX(child.wait(), encoder_msg::kWaitFailed);
  if (!status.success()) {
    // A child ended by a signal reports the shell's 128 + signal, never a misleading 0.
    const int code = status.signaled() ? 128 + status.signal : status.code;
    const std::string text(trim_unicode(child.stderr_text()));
    return fail(fill_placeholders(encoder_msg::kExitCode, {std::to_string(code), text}));
  }
  return {};
}

// Standard error is drained by the runner from the start: a chatty ffmpeg can never fill that
// pipe and stall us.
Result<std::unique_ptr<process::Child>> start_encoder_child(
    const std::filesystem::path& ffmpeg, EncoderArgs args,
    std::vector<std::string> (*argv_of)(const EncoderArgs&), bool die_with_parent) {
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
  auto child = MORVIX_TRY_CTX(process::Child::spawn(opts),
                              fill_placeholders(encoder_msg::kSpawnFailed, {ffmpeg.string()}));
  return std::make_unique<process::Child>(std::move(child));
}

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
                                a.i420_input        ? "yuv420p"
                                : a.yuv422p10_input ? "yuv422p10le"
                                                    : "bgra",
                                "-video_size",
                                dec(a.width) + "x" + dec(a.height),
                                "-framerate",
                                dec(a.fps),
                                "-i",
                                "-"};
  for (auto& arg : codec_args(a)) v.push_back(std::move(arg));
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
  // The colours as converted here or by ffmpeg's scaler.
  v.insert(v.end(), colour_tag_args().begin(), colour_tag_args().end());
  // ProRes frames carry their own tags, which the encoder leaves unset and a remux takes over the
  // container's; the format cannot say sRGB, BT.709's curve is its nearest.
  if (prores) v.insert(v.end(), {"-bsf:v", std::string(kProResColourTags)});
  v.push_back("-movflags");
  v.push_back(a.faststart ? std::string("+faststart") : std::string(kFragmentedMovflags));
  v.push_back("-f");
  v.push_back(prores ? "mov" : "mp4");
  v.push_back(ffmpeg_path_arg(a.output));
  return v;
}

struct EncoderProcess::InProcess {
  std::unique_ptr<Mp4Writer> mp4;
  std::unique_ptr<H264Encoder> h264;
};

namespace {

// The in-process encoder for `a`, or nothing when the child must do it: only a command line made
// of parts this code honours in full (the codec's own settings, I420 in, yuv420p fast-start MP4
// out) runs here, so an option added to the command line never goes missing on this path.
std::unique_ptr<EncoderProcess::InProcess> open_in_process(const EncoderArgs& a) {
  if (!a.in_process || !a.i420_input || a.kind != EncoderKind::Libx264 || !a.faststart || a.extra_filter ||
      a.width % 2 || a.height % 2)
    return nullptr;
  const std::vector<std::string> codec = codec_args(a);
  auto settings = x264_settings_from_ffmpeg_args(codec);
  if (!settings) return nullptr;
  // The colour tags the child's command line gives, as x264 writes them into the stream.
  settings->params += std::string(settings->params.empty() ? "" : ":") +
                      "colorprim=bt709:transfer=iec61966-2-1:colormatrix=smpte170m:fullrange=off";
  EncoderArgs plain = a;
  plain.in_process = false;
  std::vector<std::string> expected = {"-hide_banner",
                                       "-loglevel",
                                       "error",
                                       "-y",
                                       "-f",
                                       "rawvideo",
                                       "-pixel_format",
                                       "yuv420p",
                                       "-video_size",
                                       dec(a.width) + "x" + dec(a.height),
                                       "-framerate",
                                       dec(a.fps),
                                       "-i",
                                       "-"};
  expected.insert(expected.end(), codec.begin(), codec.end());
  expected.insert(expected.end(), {"-pix_fmt", "yuv420p"});
  expected.insert(expected.end(), colour_tag_args().begin(), colour_tag_args().end());
  expected.insert(expected.end(), {"-movflags", "+faststart", "-f", "mp4", ffmpeg_path_arg(a.output)});
  if (encoder_argv(plain) != expected) return nullptr;

  std::error_code ec;
  if (a.output.has_parent_path()) std::filesystem::create_directories(a.output.parent_path(), ec);
  auto in = std::make_unique<EncoderProcess::InProcess>();
  EncoderProcess::InProcess* self = in.get();
  auto h264 = H264Encoder::open(a.width, a.height, a.fps, *settings,
                                [self](const H264Packet& p) { return self->mp4->write(p); });
  if (!h264) return nullptr;
  auto mp4 = Mp4Writer::open(a.output, a.width, a.height, a.fps, (*h264)->headers());
  // A file that cannot be made is left to ffmpeg, which says why in its own words.
  if (!mp4) return nullptr;
  in->h264 = std::move(*h264);
  in->mp4 = std::move(*mp4);
  return in;
}

}  // namespace

EncoderProcess::EncoderProcess() = default;

EncoderProcess::EncoderProcess(EncoderProcess&& other) noexcept
    : child_(std::move(other.child_)),
      inproc_(std::move(other.inproc_)),
      frames_written_(other.frames_written_),
      width_(other.width_),
      height_(other.height_),
      frame_bytes_(other.frame_bytes_) {}

EncoderProcess& EncoderProcess::operator=(EncoderProcess&& other) noexcept {
  if (this != &other) {
    release();
    child_ = std::move(other.child_);
    inproc_ = std::move(other.inproc_);
    frames_written_ = other.frames_written_;
    width_ = other.width_;
    height_ = other.height_;
    frame_bytes_ = other.frame_bytes_;
  }
  return *this;
}

EncoderProcess::~EncoderProcess() { release(); }

void EncoderProcess::release() {
  if (inproc_) {
    // As ffmpeg does when its input closes: the frames so far become a whole file.
    if (inproc_->h264->flush()) (void)inproc_->mp4->finish();
    inproc_.reset();
  }
  if (!child_) return;
  // Closing the input lets ffmpeg write its index and exit by itself; reaping it here keeps
  // zombies away. Only an ffmpeg that hangs past the grace period is killed (by the Child).
  child_->close_stdin();
  reap_within(*child_, kDiscardGrace);
  child_.reset();
}

bool EncoderProcess::input_open() const { return inproc_ || (child_ && child_->stdin_open()); }

int EncoderProcess::pid() const { return child_ ? static_cast<int>(child_->pid()) : -1; }

Result<EncoderProcess> EncoderProcess::spawn(const std::filesystem::path& ffmpeg, EncoderArgs args) {
  if (args.width < 2 || args.height < 2)
    return fail(fill_placeholders(encoder_msg::kTooSmall, {dec(args.width), dec(args.height)}));

  const uint32_t width = args.width;
  const uint32_t height = args.height;
  // ffmpeg's yuv420p rounds the chroma planes up for an odd size.
  // Two bytes per sample for 10-bit 4:2:2 at an even width: four per pixel, as BGRA.
  const uint64_t frame_bytes =
      args.i420_input ? uint64_t{width} * height + 2 * uint64_t{(width + 1) / 2} * ((height + 1) / 2)
                      : uint64_t{width} * height * 4;
  if (args.yuv422p10_input && (args.i420_input || width % 2))
    return fail(std::string(encoder_msg::kNotReady));
  EncoderProcess enc;
  enc.width_ = width;
  enc.height_ = height;
  enc.frame_bytes_ = frame_bytes;
  {
    std::error_code ec;
    EncoderArgs absolute = args;
    absolute.output = std::filesystem::absolute(args.output, ec);
    if (!ec) {
      enc.inproc_ = open_in_process(absolute);
      if (enc.inproc_) return enc;
    }
  }
  auto child = MORVIX_TRY(start_encoder_child(ffmpeg, std::move(args), encoder_argv));

  enc.child_ = std::move(child);
  if (!enc.child_->stdin_open()) {
    enc.child_->kill();
    return fail(std::string(encoder_msg::kNoStdin));
  }
  process::enlarge_pipe(enc.child_->stdin_fd());
  return enc;
}

Status EncoderProcess::write_frame(std::string_view frame) {
  const uint64_t need = frame_bytes_;
  if (frame.size() < need)
    return fail(fill_placeholders(encoder_msg::kFrameShort, {dec(frame.size()), dec(need)}));
  if (!input_open()) return fail(std::string(encoder_msg::kClosed));
  if (inproc_) {
    auto st =
        inproc_->h264->encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()), need));
    if (!st) return fail(std::string(encoder_msg::kWriteFailed), std::move(st.error()));
    ++frames_written_;
    return {};
  }
  auto st = child_->write_all(frame.substr(0, need));
  if (!st) return fail(encoder_write_failure(*child_, std::move(st.error())));
  ++frames_written_;
  return {};
}

Result<uint64_t> EncoderProcess::finish() {
  if (inproc_) {
    auto in = std::move(inproc_);
    auto st = in->h264->flush();
    if (st) st = in->mp4->finish();
    if (!st) return fail(std::string(encoder_msg::kWaitFailed), std::move(st.error()));
    return frames_written_;
  }
  if (!child_) return fail(std::string(encoder_msg::kWaitFailed), Error(std::string(encoder_msg::kClosed)));
  auto child = std::move(child_);
  MORVIX_TRY(close_and_wait(*child));
  return frames_written_;
}

void EncoderProcess::kill() {
  inproc_.reset();
  if (child_) child_->kill();
}

}  // namespace morvix::media
