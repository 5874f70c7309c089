/*
 * Builds the bytes of a live Matroska video stream: one header, then a short prefix for each
 * picture, whose payload is not part of the returned string. Elements are assembled from the
 * inside out, because each size stands before its body. The segment's size is left unknown and
 * each picture gets a cluster of its own, so nothing already sent has to be patched. Header and
 * prefixes must agree on track number 1 and on the time unit.
 */
#include "morvix/capture/matroska.h"

#include <initializer_list>
#include <string_view>

namespace morvix::capture {

namespace {

// Element IDs carry their own length marker, so they are written as their big-endian bytes.
enum : uint32_t {
  kEbml = 0x1A45DFA3,
  kEbmlVersion = 0x4286,
  kEbmlReadVersion = 0x42F7,
  kEbmlMaxIdLength = 0x42F2,
  kEbmlMaxSizeLength = 0x42F3,
  kDocType = 0x4282,
  kDocTypeVersion = 0x4287,
  kDocTypeReadVersion = 0x4285,
  kSegment = 0x18538067,
  kInfo = 0x1549A966,
  kTimestampScale = 0x2AD7B1,
  kMuxingApp = 0x4D80,
  kWritingApp = 0x5741,
  kTracks = 0x1654AE6B,
  kTrackEntry = 0xAE,
  kTrackNumber = 0xD7,
  kTrackUid = 0x73C5,
  kTrackType = 0x83,
  kFlagLacing = 0x9C,
  kCodecId = 0x86,
  kCodecPrivate = 0x63A2,
  kDefaultDuration = 0x23E383,
  kVideo = 0xE0,
  kPixelWidth = 0xB0,
  kPixelHeight = 0xBA,
  kColourSpace = 0x2EB524,
  kColour = 0x55B0,
  kMatrixCoefficients = 0x55B1,
  kRange = 0x55B9,
  kCluster = 0x1F43B675,
  kTimestamp = 0xE7,
  kSimpleBlock = 0xA3,
};

// Both the header's timestamp scale and the divisor for frame stamps: if they differed, pictures
// would play at the wrong speed.
constexpr uint64_t kNsPerMs = 1'000'000;

// The value alone gives the length: 0xAE takes one byte, 0x4286 two, 0x2AD7B1 three.
void put_id(std::string& out, uint32_t id) {
  int bytes = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  while (bytes-- > 0) out.push_back(static_cast<char>((id >> (8 * bytes)) & 0xFF));
}

// Sizes always take 8 bytes: the frame prefix then has one fixed length, and nothing is measured twice.
void put_size(std::string& out, uint64_t size) {
  // The leading 0x01 marks an 8-byte size and leaves 56 bits for the value, so 4 becomes 01 00 00
  // 00 00 00 00 04.
  out.push_back(static_cast<char>(0x01));
  for (int i = 6; i >= 0; --i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
}

std::string element(uint32_t id, std::string_view body) {
  std::string out;
  put_id(out, id);
  put_size(out, body.size());
  out.append(body);
  return out;
}

std::string uint_element(uint32_t id, uint64_t v) {
  std::string body;
  // Zero still takes one byte, and 1'000'000 takes three (0F 42 40). Stopping at 8 keeps the shift
  // below 64 bits.
  int bytes = 1;
  while (bytes < 8 && (v >> (8 * bytes)) != 0) ++bytes;
  while (bytes-- > 0) body.push_back(static_cast<char>((v >> (8 * bytes)) & 0xFF));
  return element(id, body);
}

std::string join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

}  // namespace

// Odd sides round down for the two chroma planes: 5 × 3 gives 15 + 2 * (2 * 1) = 19. Widening
// first keeps the product from wrapping at 32 bits.
uint64_t i420_size(uint32_t width, uint32_t height) {
  const uint64_t luma = uint64_t{width} * height;
  return luma + 2 * (uint64_t{width / 2} * (height / 2));
}

namespace {

// An empty codec_private means raw pictures, which need the colour space tag; otherwise the
// private data is written instead. The part not used is an empty string, which adds nothing to the
// join.
std::string header_with(uint32_t width, uint32_t height, uint32_t fps, std::string_view codec,
                        std::string_view codec_private) {
  // A rate of 0 counts as 1, since the frame duration divides by it. At 60 the rounded duration is
  // 16'666'667 ns.
  const uint64_t rate = fps == 0 ? 1 : fps;
  const std::string ebml =
      element(kEbml, join({uint_element(kEbmlVersion, 1), uint_element(kEbmlReadVersion, 1),
                           uint_element(kEbmlMaxIdLength, 4), uint_element(kEbmlMaxSizeLength, 8),
                           element(kDocType, "matroska"), uint_element(kDocTypeVersion, 4),
                           uint_element(kDocTypeReadVersion, 2)}));
  const std::string info =
      element(kInfo, join({uint_element(kTimestampScale, kNsPerMs), element(kMuxingApp, "morvix"),
                           element(kWritingApp, "morvix")}));
  // Matrix 6 (BT.601) and range 1 (broadcast): what libyuv's conversion gives, so the file is
  // tagged smpte170m/tv as the encoder's own conversion would have tagged it.
  const std::string colour =
      element(kColour, join({uint_element(kMatrixCoefficients, 6), uint_element(kRange, 1)}));
  const std::string raw = codec_private.empty() ? element(kColourSpace, "I420") : std::string();
  const std::string video = element(
      kVideo, join({uint_element(kPixelWidth, width), uint_element(kPixelHeight, height), raw, colour}));
  const std::string priv = codec_private.empty() ? std::string() : element(kCodecPrivate, codec_private);
  const std::string track = element(
      kTrackEntry, join({uint_element(kTrackNumber, 1), uint_element(kTrackUid, 1),
                         uint_element(kTrackType, 1), uint_element(kFlagLacing, 0), element(kCodecId, codec),
                         priv, uint_element(kDefaultDuration, (1'000'000'000 + rate / 2) / rate), video}));
  std::string out = ebml;
  // Written without element(), which would fix the size: the info, the tracks and the later
  // clusters all belong to this open segment.
  put_id(out, kSegment);
  out.append("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);  // unknown size: a live stream
  out += info;
  out += element(kTracks, track);
  return out;
}

}  // namespace

std::string matroska_header(uint32_t width, uint32_t height, uint32_t fps) {
  return header_with(width, height, fps, "V_UNCOMPRESSED", {});
}

// Exactly payload_bytes of picture data must follow the result, because the block and cluster
// sizes already count them.
std::string matroska_frame_prefix(uint64_t stamp_ns, uint64_t payload_bytes, bool key_frame) {
  // Rounds to the nearest millisecond: 16'666'667 ns becomes 17.
  const uint64_t ms = (stamp_ns + kNsPerMs / 2) / kNsPerMs;
  const std::string timestamp = uint_element(kTimestamp, ms);
  // Track 1 as a one-byte number, relative time 0, the flags.
  std::string block_head("\x81\x00\x00\x80", 4);
  if (!key_frame) block_head[3] = 0;
  std::string block;
  put_id(block, kSimpleBlock);
  put_size(block, block_head.size() + payload_bytes);
  block += block_head;
  std::string out;
  put_id(out, kCluster);
  // At stamp 0 the timestamp takes 10 bytes and the block's start 13, so the size is 23 plus the
  // payload.
  put_size(out, timestamp.size() + block.size() + payload_bytes);
  out += timestamp;
  out += block;
  return out;
}

}  // namespace morvix::capture
