// A minimal Matroska stream for an ffmpeg reading its standard input: uncompressed I420 video for
// an encoder. One header, then one Cluster per frame carrying the
// frame's own time stamp, so frames that were never sent leave gaps instead of shifting everything
// after them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvix::capture {

// Bytes of one I420 picture of an even width × height: the Y plane, then U, then V.
uint64_t i420_size(uint32_t width, uint32_t height);

// The EBML header, the Segment (of unknown size: it ends with the stream), its Info and the one
// video track: V_UNCOMPRESSED, colour space "I420", BT.601 limited range, the frame duration of
// `fps`. Time stamps are in milliseconds.
std::string matroska_header(uint32_t width, uint32_t height, uint32_t fps);

// The bytes that come before a frame's `payload_bytes` picture bytes: a Cluster at `stamp_ns`
// (rounded to the millisecond) holding one SimpleBlock key frame of track 1. A Cluster per frame
// keeps the block's 16-bit relative time at 0, whatever the take's length.
std::string matroska_frame_prefix(uint64_t stamp_ns, uint64_t payload_bytes, bool key_frame = true);

}  // namespace morvix::capture
