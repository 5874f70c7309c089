// A video decoded in our own process (ffmpeg's demuxing and decoding libraries, frame threads):
// the pictures of `ffmpeg -f mov -i FILE -f rawvideo -pix_fmt yuv420p -`, without the child, its
// raw-frame encoder, the pipe and the copies on both sides of it.
//
// The command line makes its output constant-rate: it repeats or drops pictures by their
// timestamps. A reader is only opened where that changes nothing: the file's index has every
// picture in its own slot of the stream's rate, from the file's start on, so the command's output
// is the decoded pictures one for one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "morvix/error.h"

namespace morvix::media {

// What `ffmpeg -f mov -i NAME` writes on standard error about `path` (NAME as ffmpeg_input gives
// it): made in our process by the library calls the command makes (the demuxer's open, its stream
// probe, its dump of the input), without starting ffmpeg. Nothing where the open or the probe
// fails, or the dump does not reach us: the caller then asks ffmpeg itself.
std::optional<std::string> describe_mov_input(const std::filesystem::path& path);

class VideoReader {
 public:
  ~VideoReader();
  VideoReader(const VideoReader&) = delete;
  VideoReader& operator=(const VideoReader&) = delete;

  // A reader of `path`'s one video stream when it is 8-bit 4:2:0 of exactly width x height (both
  // even), without rotation, and its index shows one picture per slot from the file's start;
  // nothing otherwise (the caller then runs ffmpeg). It decodes on one thread up to a 1440p
  // picture and on as many as there are processors above, or on at least `min_threads` frame
  // threads where its consumer would otherwise wait on it.
  static std::unique_ptr<VideoReader> open(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                           unsigned min_threads = 1);

  // The next picture as tightly packed Y, U and V planes into `i420` (at least width x height x 3/2
  // bytes): true for a picture, false at the end of the stream.
  Result<bool> read(std::span<uint8_t> i420);
  // The pictures the file's index lists.
  uint64_t frames() const;

 private:
  struct Impl;
  explicit VideoReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvix::media
