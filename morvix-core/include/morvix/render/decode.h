// The export's video decoders: one ffmpeg per video, whole BGRA frames out, or the take decoded in
// our own process (media/video_reader.h) where that gives ffmpeg's very frames.
//
// ffmpeg's own conversion to BGRA runs on one thread and caps a 1080p decode well below the
// export's rate. A plain 4:2:0 video of the limited range and the BT.601 matrix (every take this
// program records) is therefore decoded as I420, a third of the bytes, and converted to BGRA here
// with the same arithmetic, byte for byte; every other video keeps ffmpeg's conversion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvix/error.h"

// Declared ahead in its own module's namespace: the runner's class, defined in morvix/process.h.
namespace morvix::process {
class Child;
}
namespace morvix::media {
class VideoReader;
}

namespace morvix::render {

enum class DecodeFormat : uint8_t {
  bgra,        // ffmpeg converts
  i420_bt601,  // 8-bit 4:2:0, limited range, BT.601; converted in our process
};

// The ffmpeg arguments (after the program) of a decoder writing raw frames of `format` to its output.
std::vector<std::string> decoder_argv(const std::filesystem::path& source,
                                      DecodeFormat format = DecodeFormat::bgra);

// The format for a video from ffmpeg's description of it (its standard error after "-i"): I420
// only when the one video stream is yuv420p of the limited (or an unnamed) range with the BT.601
// matrix (or none named), progressive, exactly `width` x `height` and both even.
DecodeFormat decode_format_from_probe(std::string_view ffmpeg_text, uint32_t width, uint32_t height);
// What the export needs to know of its source before it starts: read once, from one description.
struct SourceProbe {
  DecodeFormat format = DecodeFormat::bgra;  // as decode_format_from_probe
  bool has_video = false;                    // a video stream is listed
  std::optional<double> seconds;             // the container's length
  uint64_t audio_streams = 0;
  std::optional<std::pair<uint32_t, uint32_t>> size;  // the first video stream's exact size
};
SourceProbe source_probe_from(std::string_view ffmpeg_text, uint32_t width, uint32_t height);
// What ffmpeg says about `video`: its description made in our process (media::describe_mov_input),
// or ffmpeg's own where that cannot be made; nothing when it is no regular file or ffmpeg cannot be
// started.
std::optional<SourceProbe> probe_source(const std::filesystem::path& ffmpeg,
                                        const std::filesystem::path& video, uint32_t width, uint32_t height);
// As probe_source; BGRA whenever the answer is not plainly the I420 case.
DecodeFormat probe_decode_format(const std::filesystem::path& ffmpeg, const std::filesystem::path& video,
                                 uint32_t width, uint32_t height);

// One running decoder, read by one thread.
class FrameDecoder {
 public:
  // Starts ffmpeg on `video` (checked first: a regular file, not a link). Fails with the errno text.
  // An I420 decode runs in this process instead where media::VideoReader takes the file, unless
  // `in_process` is false; on at least `min_threads` threads (VideoReader::open).
  static Result<FrameDecoder> start(const std::filesystem::path& ffmpeg, const std::filesystem::path& video,
                                    uint32_t width, uint32_t height, DecodeFormat format,
                                    bool in_process = true, unsigned min_threads = 1);
  FrameDecoder(FrameDecoder&&) noexcept;
  FrameDecoder& operator=(FrameDecoder&&) noexcept;
  ~FrameDecoder();

  // The next frame as width x height BGRA into `bgra` (at least that size): true for a whole frame,
  // false at the end of the stream (a partial last frame included).
  Result<bool> read(std::span<uint8_t> bgra);
  // The next frame as ffmpeg wrote it, raw_frame_bytes() of it: BGRA, or the Y, U and V planes of
  // an I420 decode, which i420_row_to_bgra turns into read()'s rows where they are used.
  Result<bool> read_raw(std::span<uint8_t> into);
  size_t raw_frame_bytes() const;
  // Kills ffmpeg and reaps it; a decode in this process ends at the next read.
  void stop();
  DecodeFormat format() const { return format_; }
  // The frames are decoded in this process, not by an ffmpeg child.
  bool in_process() const { return reader_ != nullptr; }

 private:
  FrameDecoder(std::unique_ptr<process::Child> child, std::unique_ptr<media::VideoReader> reader,
               uint32_t width, uint32_t height, DecodeFormat format);
  Result<bool> read_exact(std::span<uint8_t> into);

  std::unique_ptr<process::Child> child_;
  std::unique_ptr<media::VideoReader> reader_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  DecodeFormat format_ = DecodeFormat::bgra;
  std::vector<uint8_t> planes_;  // one I420 frame, allocated once
};

// Row `row` of a width x height I420 frame (planes Y, U, V, limited-range BT.601; width and height
// even) as width BGRA pixels into `out`: the bytes FrameDecoder::read gives for that row.
void i420_row_to_bgra(const uint8_t* planes, uint32_t width, uint32_t height, uint32_t row, uint8_t* out);

}  // namespace morvix::render
