// The ffmpeg encoder children. EncoderProcess: raw BGRA frames in on its standard input, one video
// file out, for the export (fast-start MP4/MOV). LiveEncoder: the recording's, stamped I420 frames
// in a Matroska stream, written without blocking, into a fragmented MP4 that survives a crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/error.h"

namespace morvix::process {
class Child;
}

namespace morvix::capture {

// The byte values are the ones stored with export settings; 1 and 2 are kept free for
// encoders this platform does not offer.
enum class EncoderKind : uint8_t {
  H264Nvenc = 0,
  Libx264 = 3,
  ProResKs = 4,
};

// The H.264 encoder this platform records and exports with: libx264 on Linux, overridden by the
// setting MORVIX_H264_ENCODER ("libx264" or "h264_nvenc"; any other value is ignored).
EncoderKind default_h264_encoder();
// The same choice from the setting's value, for callers and tests that already hold it.
EncoderKind h264_encoder_from_setting(const std::optional<std::string>& value);

// Message texts of the encoder, used byte for byte.
namespace encoder_msg {
inline constexpr std::string_view kTooSmall = "画面尺寸过小：{}x{}";
inline constexpr std::string_view kSpawnFailed = "启动 ffmpeg 失败：{}";
inline constexpr std::string_view kNoStdin = "拿不到 ffmpeg stdin";
inline constexpr std::string_view kFrameShort = "帧数据过短：{} < {}";
inline constexpr std::string_view kClosed = "ffmpeg 已关闭";
inline constexpr std::string_view kWriteFailed = "写帧到 ffmpeg 失败";
inline constexpr std::string_view kWaitFailed = "等待 ffmpeg 退出失败";
inline constexpr std::string_view kExitCode = "ffmpeg 退出码 {}: {}";
inline constexpr std::string_view kNotReady = "ffmpeg 未开始读取画面";
}  // namespace encoder_msg

struct EncoderArgs {
  std::filesystem::path output;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 60;
  uint32_t bitrate = 16'000'000;
  EncoderKind kind = EncoderKind::Libx264;
  bool faststart = false;
  std::optional<std::string> extra_filter;
};

// The ffmpeg arguments after the program name, in order. Pure: no file system, no process.
// The output is taken as given; spawn_encoder makes it absolute first.
std::vector<std::string> encoder_argv(const EncoderArgs& args);

// The libx264 preset of a live take of this frame size: the fastest one above 1280 × 720, where a
// software encoder shares the processor with everything else, a better one at and below it.
std::string_view live_x264_preset(uint32_t width, uint32_t height);

// The live encoder's ffmpeg arguments after the program name: a Matroska stream on standard
// input, its time stamps kept (a frame that was never sent is a gap), a key frame at least every
// 2 s, and each fragment flushed to the file as soon as it is complete. Pure.
std::vector<std::string> live_encoder_argv(const EncoderArgs& args);

// The recording's encoder; used by one thread. Frames of the size given at start (even-cropped)
// go as I420 to ffmpeg through an enlarged pipe; a frame is handed over in pieces, never blocking
// the caller, so a slow encoder makes the caller drop frames instead of falling behind time.
class LiveEncoder {
 public:
  LiveEncoder();
  LiveEncoder(LiveEncoder&&) noexcept;
  LiveEncoder& operator=(LiveEncoder&&) noexcept;
  // Closes the input (ffmpeg completes the file) and reaps the process.
  ~LiveEncoder();

  // Starts ffmpeg, sends the stream header and waits (up to `ready_timeout`) until ffmpeg has
  // read it, so the first frame's time is when ffmpeg takes frames, not when it was started.
  static Result<LiveEncoder> spawn(const std::filesystem::path& ffmpeg, const EncoderArgs& args,
                                   std::chrono::milliseconds ready_timeout = std::chrono::seconds(10));

  // True while bytes of the last frame still wait for ffmpeg.
  bool busy() const;
  // Converts a width × height BGRA frame (at least width × height × 4 bytes) to I420 and starts
  // handing it over stamped `stamp_ns`; only when not busy. Fails like write_frame does.
  Status send(uint64_t stamp_ns, std::span<const uint8_t> bgra);
  // Hands waiting bytes over until none wait or the clock (qpc_now) reaches `deadline`; gives
  // whether none wait.
  Result<bool> pump(uint64_t deadline);
  // Hands over what waits, closes the input, waits for ffmpeg: the frames sent completely.
  Result<uint64_t> finish();
  void kill();

  uint64_t frames_sent() const;
  uint32_t width() const;   // even
  uint32_t height() const;  // even
  int pid() const;
  // Bytes the input pipe holds (after enlarging it).
  int pipe_size() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The running encoder; used by one thread. Discarding it without finish or kill closes its input,
// so ffmpeg completes the file, and reaps the process (killed only if it does not end in time).
class EncoderProcess {
 public:
  EncoderProcess();
  EncoderProcess(EncoderProcess&&) noexcept;
  EncoderProcess& operator=(EncoderProcess&&) noexcept;
  ~EncoderProcess();

  uint64_t frames_written() const { return frames_written_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // False once finished, or for a moved-from value: writes then fail with "ffmpeg 已关闭".
  bool input_open() const;
  // The child's pid while it exists (tests and diagnostics), else -1.
  int pid() const;

 private:
  friend Result<EncoderProcess> spawn_encoder(const std::filesystem::path&, const std::filesystem::path&,
                                              uint32_t, uint32_t, uint32_t, uint32_t, EncoderKind, bool,
                                              std::optional<std::string>);
  friend Status write_frame(EncoderProcess&, std::string_view);
  friend Result<uint64_t> finish_encoder(EncoderProcess);
  friend void kill_encoder(EncoderProcess&);
  void release();

  std::unique_ptr<process::Child> child_;
  uint64_t frames_written_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

// Starts ffmpeg reading width × height BGRA frames at `fps` from its standard input. Odd sizes are
// cropped to even by ffmpeg; the process works in the output's folder (created when missing).
Result<EncoderProcess> spawn_encoder(const std::filesystem::path& ffmpeg, const std::filesystem::path& output,
                                     uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate,
                                     EncoderKind kind, bool faststart,
                                     std::optional<std::string> extra_filter);

// Writes exactly width × height × 4 bytes of `frame` (a longer frame's tail is ignored) and counts it.
Status write_frame(EncoderProcess& encoder, std::string_view frame);
inline Status write_frame(EncoderProcess& encoder, std::span<const uint8_t> frame) {
  return write_frame(encoder, std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

// Closes the input, waits for ffmpeg and gives the number of frames written.
Result<uint64_t> finish_encoder(EncoderProcess encoder);

// Kills ffmpeg and reaps it; never fails. The output is incomplete.
void kill_encoder(EncoderProcess& encoder);

}  // namespace morvix::capture
