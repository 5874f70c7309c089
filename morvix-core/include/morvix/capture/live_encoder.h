// The recording's encoder, into a fragmented MP4 that survives a crash. H.264 by libx264 is encoded
// and muxed in our process on a frame queue, its track counting in frame slots so every stamp
// lands on its slot exactly; another encoder (a hardware one) gets stamped I420 frames in a
// Matroska stream through a pipe to ffmpeg.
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

// The piped encoder's ffmpeg arguments after the program name: a Matroska stream on standard
// input, its time stamps kept (a frame that was never sent is a gap), a key frame at least every
// 2 s, and each fragment flushed to the file as soon as it is complete. For libx264 these are
// also the settings the in-process encoder runs with. Pure.
std::vector<std::string> live_encoder_argv(const media::EncoderArgs& args);

// How many converted frames may wait for libx264, at least: a short hiccup of the encoder costs
// no slot. Smaller pictures may wait in as many as kLiveQueueBytes hold.
inline constexpr size_t kLiveQueueFrames = 6;
inline constexpr uint64_t kLiveQueueBytes = 16ull << 20;

// The recording's encoder; used by one thread. Frames of the size given at start (even-cropped)
// are converted to I420 and handed over without blocking the caller (to the encoder thread's
// queue, or in pieces to the pipe), so a slow encoder makes the caller drop frames instead of
// falling behind time.
class LiveEncoder {
 public:
  LiveEncoder();
  LiveEncoder(LiveEncoder&&) noexcept;
  LiveEncoder& operator=(LiveEncoder&&) noexcept;
  // Closes the input (ffmpeg completes the file) and reaps the process.
  ~LiveEncoder();

  // libx264: opens the encoder and the file (no ffmpeg runs), so frames are taken from the first
  // one on; a file that cannot be written fails the calls after. Another encoder: starts ffmpeg,
  // sends the stream header and waits (up to `ready_timeout`) until ffmpeg has read it.
  static Result<LiveEncoder> spawn(const std::filesystem::path& ffmpeg, const media::EncoderArgs& args,
                                   std::chrono::milliseconds ready_timeout = std::chrono::seconds(10));

  // True while no further frame can be taken (the queue is full, the pipe holds the last one).
  bool busy() const;
  // Converts a width × height BGRA frame (at least width × height × 4 bytes) to I420 and starts
  // handing it over stamped `stamp_ns`; only when not busy. Fails like write_frame does.
  Status send(uint64_t stamp_ns, std::span<const uint8_t> bgra);
  // An I420 picture of the encoder's even size (Y, U, V tightly packed), handed over as send does.
  Status send_i420(uint64_t stamp_ns, std::span<const uint8_t> i420);
  // As send_i420 for a picture the caller gives up: the in-process encoder queues the buffer
  // itself and leaves one of its own in `i420` (of any content and size), so nothing is copied.
  Status send_i420_taking(uint64_t stamp_ns, std::vector<uint8_t>& i420);
  // The picture of the last send again, stamped `stamp_ns`, without converting it again.
  Status repeat(uint64_t stamp_ns);
  // Waits until a frame can be taken or the clock (qpc_now) reaches `deadline`; gives whether
  // one can.
  Result<bool> pump(uint64_t deadline);
  // Encodes and hands over what waits, closes the input, waits for ffmpeg: the frames in the file.
  Result<uint64_t> finish();
  void kill();

  uint64_t frames_sent() const;
  uint32_t width() const;   // even
  uint32_t height() const;  // even
  int pid() const;
  // Bytes the input pipe holds (after enlarging it).
  int pipe_size() const;
  // Whether frames are encoded in this process.
  bool in_process() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace morvix::capture
