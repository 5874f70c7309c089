#include "morvix/capture/encoder.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "morvix/common.h"
#include "morvix/common.h"
#include "morvix/process.h"

namespace morvix::capture {


namespace {

// How long a discarded encoder may take to complete its file after its input closed.
constexpr auto kDiscardGrace = std::chrono::seconds(10);

std::string dec(uint64_t v) { return std::to_string(v); }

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
  // Unsigned 32-bit arithmetic on purpose: the rates are what ffmpeg has always been given.
  const uint32_t b = a.bitrate;
  const uint32_t maxrate = b + b / 2;
  const uint32_t bufsize = 2 * b;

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
      v.insert(v.end(), {"-c:v", "h264_nvenc", "-preset", "p5", "-tune", "hq", "-rc", "vbr", "-cq", "18",
                         "-b:v", dec(b), "-maxrate", dec(maxrate), "-bufsize", dec(bufsize)});
      break;
    case EncoderKind::Libx264:
      // sar=1/1 makes the probe print "W x H [SAR 1:1 …]," so the size token stands alone.
      v.insert(v.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-maxrate", dec(maxrate),
                         "-bufsize", dec(bufsize), "-x264-params", "sar=1/1"});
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
  v.push_back(a.faststart ? "+faststart" : "+frag_keyframe+empty_moov+default_base_moof");
  v.push_back("-f");
  v.push_back(prores ? "mov" : "mp4");
  v.push_back(ffmpeg_path_arg(a.output));
  return v;
}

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
  if (width < 2 || height < 2) return fail(fill_placeholders(encoder_msg::kTooSmall, {dec(width), dec(height)}));

  // The child works in the output's folder (a burn-in filter names its subtitle file relative to
  // it), so a relative output path must not be resolved a second time against that folder.
  std::error_code ec;
  std::filesystem::path out = std::filesystem::absolute(output, ec);
  if (ec) out = output;
  std::optional<std::filesystem::path> cwd;
  if (out.has_parent_path()) {
    // A folder that cannot be made is not our failure to report: ffmpeg then fails to open the
    // output and says so in its own words.
    std::filesystem::create_directories(out.parent_path(), ec);
    if (std::filesystem::is_directory(out.parent_path(), ec)) cwd = out.parent_path();
  }

  EncoderArgs args{out, width, height, fps, bitrate, kind, faststart, std::move(extra_filter)};
  process::SpawnOptions opts;
  opts.argv.push_back(ffmpeg.string());
  for (auto& a : encoder_argv(args)) opts.argv.push_back(std::move(a));
  opts.cwd = cwd;
  opts.in = process::Stdio::Pipe;
  opts.out = process::Stdio::Null;
  // Should we die, the end of its input ends it, and it completes the fragment it was writing.
  opts.die_with_parent = false;
  // Drained by the runner from the start: a chatty ffmpeg can never fill the pipe and stall us.
  opts.err = process::Stdio::Pipe;

  auto child = process::Child::spawn(opts);
  if (!child)
    return fail(fill_placeholders(encoder_msg::kSpawnFailed, {ffmpeg.string()}), std::move(child.error()));

  EncoderProcess enc;
  enc.child_ = std::make_unique<process::Child>(std::move(*child));
  enc.width_ = width;
  enc.height_ = height;
  if (!enc.child_->stdin_open()) {
    enc.child_->kill();
    return fail(std::string(encoder_msg::kNoStdin));
  }
  return enc;
}

Status write_frame(EncoderProcess& encoder, std::string_view frame) {
  const uint64_t need = uint64_t{encoder.width_} * uint64_t{encoder.height_} * 4;
  if (frame.size() < need)
    return fail(fill_placeholders(encoder_msg::kFrameShort, {dec(frame.size()), dec(need)}));
  if (!encoder.input_open()) return fail(std::string(encoder_msg::kClosed));
  auto st = encoder.child_->write_all(frame.substr(0, need));
  if (!st) return fail(std::string(encoder_msg::kWriteFailed), std::move(st.error()));
  ++encoder.frames_written_;
  return {};
}

Result<uint64_t> finish_encoder(EncoderProcess encoder) {
  if (!encoder.child_)
    return fail(std::string(encoder_msg::kWaitFailed), Error(std::string(encoder_msg::kClosed)));
  encoder.child_->close_stdin();
  auto status = encoder.child_->wait();
  if (!status) return fail(std::string(encoder_msg::kWaitFailed), std::move(status.error()));
  if (!status->success()) {
    // A child ended by a signal reports the shell's 128 + signal, never a misleading 0.
    const int code = status->signaled() ? 128 + status->signal : status->code;
    const std::string text(trim_unicode(encoder.child_->stderr_text()));
    return fail(fill_placeholders(encoder_msg::kExitCode, {std::to_string(code), text}));
  }
  return encoder.frames_written_;
}

void kill_encoder(EncoderProcess& encoder) {
  if (encoder.child_) encoder.child_->kill();
}

}  // namespace morvix::capture
