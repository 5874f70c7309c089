// The recording's encoder: stamped I420 frames in a Matroska stream, written without blocking,
// into a fragmented MP4 that survives a crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/error.h"
#include "morvix/media/encoder.h"

namespace morvix::capture {

// The libx264 preset of a live take of this frame size: the fastest one above 1280 × 720, where a
// software encoder shares the processor with everything else, a better one at and below it.
std::string_view live_x264_preset(uint32_t width, uint32_t height);

// The live encoder's ffmpeg arguments after the program name: a Matroska stream on standard
// input, its time stamps kept (a frame that was never sent is a gap), a key frame at least every
// 2 s, and each fragment flushed to the file as soon as it is complete. Pure.
std::vector<std::string> live_encoder_argv(const media::EncoderArgs& args);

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
  static Result<LiveEncoder> spawn(const std::filesystem::path& ffmpeg, const media::EncoderArgs& args,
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

}  // namespace morvix::capture
