// The ffmpeg encoder child: raw BGRA frames in on its standard input, one video file out (the
// export's fast-start MP4/MOV, a fixture's fragmented MP4). The encoder kinds, settings and
// messages here are shared with the recorder's live encoder (capture/live_encoder.h).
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

// Declared ahead in its own module's namespace: the runner's class, defined in morvix/process.h.
namespace morvix::process {
class Child;
}

namespace morvix::media {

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
  std::filesystem::path output{};
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 60;
  uint32_t bitrate = 16'000'000;
  EncoderKind kind = EncoderKind::Libx264;
  bool faststart = false;
  std::optional<std::string> extra_filter{};
  // The export's frames come as I420 (BT.601, limited range) made in our process, so ffmpeg
  // converts nothing on its one input thread; BGRA otherwise.
  bool i420_input = false;
  // The highest rate over any second in bit/s, where a size budget asks for less than the
  // bitrate's own peak; 0 for none.
  uint32_t rate_cap = 0;
  // libx264 runs in this process on the I420 frames and only the MP4 is written by ffmpeg's muxing
  // library, where the settings allow it (libx264, I420 in, even size, fast start, no filter);
  // the ffmpeg child otherwise.
  bool in_process = false;
  // The frames come as 10-bit 4:2:2 (yuv422p10le, BT.601 limited range) made in our process, for
  // ProRes at an even width: ffmpeg's conversion would otherwise run before each frame's encode.
  bool yuv422p10_input = false;
};

// The ffmpeg arguments after the program name, in order. Pure: no file system, no process.
// The output is taken as given; EncoderProcess::spawn makes it absolute first.
std::vector<std::string> encoder_argv(const EncoderArgs& args);

// The running encoder; used by one thread. Discarding it without finish or kill closes its input,
// so ffmpeg completes the file, and reaps the process (killed only if it does not end in time).
class EncoderProcess {
 public:
  EncoderProcess();
  EncoderProcess(EncoderProcess&&) noexcept;
  EncoderProcess& operator=(EncoderProcess&&) noexcept;
  ~EncoderProcess();

  // Starts ffmpeg reading args.width × args.height BGRA frames at args.fps from its standard
  // input. Odd sizes are cropped to even by ffmpeg; the process works in the output's folder
  // (created when missing).
  static Result<EncoderProcess> spawn(const std::filesystem::path& ffmpeg, EncoderArgs args);

  // Writes exactly one frame's bytes of `frame` (width × height × 4, or the I420 planes) and counts
  // it; a longer frame's tail is ignored.
  Status write_frame(std::string_view frame);
  Status write_frame(std::span<const uint8_t> frame) {
    return write_frame(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  }
  // Closes the input, waits for ffmpeg and gives the number of frames written. The process is
  // gone afterwards, whatever the result.
  Result<uint64_t> finish();
  // Kills ffmpeg and reaps it; never fails. The output is incomplete.
  void kill();

  uint64_t frames_written() const { return frames_written_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // False once finished, or for a moved-from value: writes then fail with "ffmpeg 已关闭".
  bool input_open() const;
  // The child's pid while it exists (tests and diagnostics), else -1; -1 also when encoding in
  // this process.
  int pid() const;
  bool encodes_in_process() const { return inproc_ != nullptr; }

  struct InProcess;  // the encoder and the file when the frames are encoded here

 private:
  void release();

  std::unique_ptr<process::Child> child_;
  std::unique_ptr<InProcess> inproc_;
  uint64_t frames_written_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint64_t frame_bytes_ = 0;
};

}  // namespace morvix::media
