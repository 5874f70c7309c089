// H.264 made in our own process: libx264 fed I420 pictures straight from the caller's buffers
// (no pipe, no ffmpeg demuxing raw frames), and the packets written to an MP4 by ffmpeg's own
// muxing library. Any pipeline that holds I420 frames can use the encoder alone with its own
// packet sink (the recorder's muxing process, say) or together with Mp4Writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvix/error.h"

namespace morvix::media {

// The libx264 settings an ffmpeg command line would give the encoder.
struct X264Settings {
  std::string preset = "veryfast";
  std::optional<double> crf;
  std::optional<uint32_t> qp;  // a constant quantiser; 0 is lossless
  uint32_t bitrate = 0;        // bit/s; 0: none (constant quality)
  uint32_t maxrate = 0;
  uint32_t bufsize = 0;
  std::string params;  // "key=value:key=value", as -x264-params takes them
};

// The settings of ffmpeg's encoder options ("-c:v libx264", "-preset", "-crf", "-b:v",
// "-maxrate", "-bufsize", "-qp", "-x264-params"); nothing when the list holds anything else, so a
// setting this code does not know is never silently dropped.
std::optional<X264Settings> x264_settings_from_ffmpeg_args(std::span<const std::string> args);

struct H264Packet {
  std::span<const uint8_t> data;  // Annex B
  int64_t pts = 0;                // in frames
  int64_t dts = 0;
  bool key = false;
};

class H264Encoder {
 public:
  using Sink = std::function<Status(const H264Packet&)>;
  ~H264Encoder();

  // An encoder of width x height (both even) I420 pictures at `fps`. The sink gets every packet
  // on the thread that encodes; a failing sink fails that call.
  static Result<std::unique_ptr<H264Encoder>> open(uint32_t width, uint32_t height, uint32_t fps,
                                                   const X264Settings& settings, Sink sink);
  // Sequence and picture parameter sets (Annex B), which MP4 keeps in its header.
  std::span<const uint8_t> headers() const { return headers_; }
  // One picture: the Y plane, then U, then V, tightly packed. The bytes are copied before it returns.
  Status encode(std::span<const uint8_t> i420);
  // Drains the pictures still in flight.
  Status flush();
  uint64_t frames_in() const { return frames_in_; }

 private:
  struct Impl;
  explicit H264Encoder(std::unique_ptr<Impl> impl);
  Status emit(void* nals, int count, void* pic);

  std::unique_ptr<Impl> impl_;
  std::vector<uint8_t> headers_;
  std::vector<uint8_t> sei_;  // the encoder's own note, carried in front of the first picture
  std::vector<uint8_t> packet_;
  uint64_t frames_in_ = 0;
};

// How an Mp4Writer lays its file out.
enum class Mp4Layout {
  // Written in place, the index moved to the front at the end (fast start).
  faststart,
  // Fragments that reach the disk as they are complete (at each key frame, at least every half
  // second), so whatever ends the process leaves a playable file; the track counts in frames.
  fragmented,
};

// An MP4 file of one H.264 stream. `headers`: the parameter sets, Annex B or an
// AVCDecoderConfigurationRecord (whose packets carry length-prefixed units).
class Mp4Writer {
 public:
  ~Mp4Writer();
  static Result<std::unique_ptr<Mp4Writer>> open(const std::filesystem::path& path, uint32_t width,
                                                 uint32_t height, uint32_t fps,
                                                 std::span<const uint8_t> headers,
                                                 Mp4Layout layout = Mp4Layout::faststart);
  Status write(const H264Packet& packet);
  // Writes the index; the file is complete only after this.
  Status finish();

 private:
  struct Impl;
  explicit Mp4Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvix::media
