/*
 * Checks the WAV writer from its header bytes up to files on disk, and the conversion of samples
 * to 16-bit integers. The file tests follow one order: create_wav puts down a 44-byte header with
 * a data length of zero, append_samples adds raw bytes and counts them in data_len, and
 * finalize_wav takes the writer by move and rewrites the header from that count. repair_wav covers
 * a file that missed the last step and takes the length from the file size instead.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "audio_helpers.h"
#include "morvix/audio.h"
#include "morvix/common/files.h"

namespace morvix::audio {
namespace {

using morvix::testing::fresh_dir;
using morvix::testing::le16;
using morvix::testing::le32;

// Adds one byte at a time, so zero bytes stay in the result; a string literal turned into
// std::string would end at the first one. Values from 128 up, such as 0xBB, keep their bit pattern
// in a char.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

TEST(WavHeader, ExactBytes) {
  // Numbers are stored low byte first. 0x1008 data bytes plus 36 give the RIFF size 0x102C, 48000
  // is 0xBB80, and the byte rate 48000 * 2 channels * 2 bytes = 192000 is 0x2EE00.
  const std::string expected = std::string("RIFF") + bytes_of({0x2C, 0x10, 0x00, 0x00}) + "WAVEfmt " +
                               bytes_of({16, 0, 0, 0, 1, 0, 2, 0}) + bytes_of({0x80, 0xBB, 0x00, 0x00}) +
                               bytes_of({0x00, 0xEE, 0x02, 0x00}) + bytes_of({4, 0, 16, 0}) + "data" +
                               bytes_of({0x08, 0x10, 0x00, 0x00});
  EXPECT_EQ(wav_header_bytes(48000, 2, 0x1008), expected);

  const std::string mono = wav_header_bytes(44100, 1, 0);
  ASSERT_EQ(mono.size(), 44u);
  // Without samples the RIFF size is still 36: the 44 header bytes less the 8 taken by the tag and
  // the size field itself.
  EXPECT_EQ(le32(mono, 4), 36u);
  EXPECT_EQ(le16(mono, 22), 1u);
  EXPECT_EQ(le32(mono, 24), 44100u);
  EXPECT_EQ(le32(mono, 28), 88200u);
  EXPECT_EQ(le16(mono, 32), 2u);
  EXPECT_EQ(le32(mono, 40), 0u);
}

// The RIFF size is data_len + 36 in 32 bits. For 0xFFFFFFFF - 35 the sum is 2^32 and would wrap to
// 0, so it stays at the maximum, while the data length field is stored as given.
TEST(WavHeader, RiffSizeSaturatesAtTheFourGibLimit) {
  struct Case {
    uint32_t data_len, riff;
  } cases[] = {
      {0xFFFFFFFFu - 36, 0xFFFFFFFFu},  // exactly fits
      {0xFFFFFFFFu - 35, 0xFFFFFFFFu},  // would pass it
      {0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    const std::string h = wav_header_bytes(48000, 2, c.data_len);
    EXPECT_EQ(le32(h, 4), c.riff) << c.data_len;
    EXPECT_EQ(le32(h, 40), c.data_len);
  }
}

TEST(WavFile, WritesHeaderThenSamplesAndFinalHeader) {
  const auto dir = fresh_dir("w");
  const auto path = dir / "deep" / "er" / "a.wav";  // missing folders are made
  auto wav = create_wav(path, 48000, 2);
  ASSERT_TRUE(wav) << wav.error().full();
  // The writer is still open here, so the header must already have reached the file and not wait
  // in a buffer of the process.
  EXPECT_EQ(std::filesystem::file_size(path), 44u);
  EXPECT_EQ(le32(*read_file(path), 40), 0u);  // provisional header

  const std::vector<uint8_t> chunk = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(append_samples(*wav, chunk));
  ASSERT_TRUE(append_samples(*wav, chunk));
  EXPECT_EQ(wav->data_len, 16u);
  auto frames = finalize_wav(std::move(*wav));
  ASSERT_TRUE(frames);
  // 16 bytes / (2 channels * 2 bytes) = 4 frames.
  EXPECT_EQ(*frames, 4u);

  const std::string b = *read_file(path);
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(b.substr(0, 44), wav_header_bytes(48000, 2, 16));
  EXPECT_EQ(b.substr(44, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

TEST(WavFile, CreateTruncatesAnExistingFile) {
  const auto path = fresh_dir("t") / "a.wav";
  // Longer than a header on purpose: without truncation, 956 old bytes would remain behind the new
  // 44.
  ASSERT_TRUE(write_file_atomic(path, std::string(1000, 'x')));
  auto wav = create_wav(path, 16000, 1);
  ASSERT_TRUE(wav);
  ASSERT_TRUE(finalize_wav(std::move(*wav)));
  EXPECT_EQ(*read_file(path), wav_header_bytes(16000, 1, 0));
}

TEST(WavFile, CreateFailsWithTheIoError) {
  const auto dir = fresh_dir("f");
  ASSERT_TRUE(write_file_atomic(dir / "file", "x"));
  // "file" is a regular file, so using it as a folder fails with ENOTDIR.
  auto wav = create_wav(dir / "file" / "a.wav", 48000, 2);
  ASSERT_FALSE(wav);
  EXPECT_EQ(wav.error().message(), "Not a directory");

  // A header that cannot be written is reported too.
  auto full = create_wav("/dev/full", 48000, 2);
  // /dev/full opens normally and answers writes with ENOSPC, so this error comes from writing the
  // header and not from opening.
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "No space left on device");
}

TEST(WavFile, DataLengthSaturatesButSamplesKeepComing) {
  const auto path = fresh_dir("s") / "big.wav";
  auto wav = create_wav(path, 48000, 2);
  ASSERT_TRUE(wav);
  // Stand in for four gibibytes already written.
  wav->data_len = 0xFFFFFFF0u;
  // 0xFFFFFFF0 + 32 would wrap to 0x10; the count stops at the maximum instead.
  const std::vector<uint8_t> chunk(32, 0x11);
  ASSERT_TRUE(append_samples(*wav, chunk));
  EXPECT_EQ(wav->data_len, 0xFFFFFFFFu);
  ASSERT_TRUE(append_samples(*wav, chunk));
  EXPECT_EQ(wav->data_len, 0xFFFFFFFFu);
  auto frames = finalize_wav(std::move(*wav));
  ASSERT_TRUE(frames);
  // The frame count comes from the capped length, 4294967295 / 4 = 1073741823 rounded down, and
  // not from the 64 bytes really written.
  EXPECT_EQ(*frames, 0xFFFFFFFFu / 2 / 2);
  const std::string b = *read_file(path);
  EXPECT_EQ(b.size(), 44u + 64u);
  EXPECT_EQ(le32(b, 4), 0xFFFFFFFFu);
  EXPECT_EQ(le32(b, 40), 0xFFFFFFFFu);
}

TEST(WavFile, FinalizeReportsAWriteFailure) {
  const auto path = fresh_dir("r") / "a.wav";
  auto wav = create_wav(path, 48000, 2);
  ASSERT_TRUE(wav);
  // Replace the descriptor by a read-only one: the final header cannot be written.
  ::close(wav->fd);
  wav->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto frames = finalize_wav(std::move(*wav));
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().message(), "Bad file descriptor");
}

// A WAV whose writer died before finalize_wav: the lengths come from the file, whole frames only;
// anything but a header of ours is refused, a FIFO at once.
TEST(RepairWav, LengthsFromTheFileAndRefusalsOfAnythingElse) {
  const auto dir = fresh_dir("repair");
  const auto cut = dir / "capture.sys0.wav";
  {
    // The writer leaves this scope without finalize_wav, so the header on disk still says zero
    // bytes of data.
    auto wav = create_wav(cut, 48000, 2);
    ASSERT_TRUE(wav);
    ASSERT_TRUE(append_samples(*wav, std::vector<uint8_t>(4 * 1000 + 3, 7)));  // a torn last frame
  }
  auto track = repair_wav(cut);
  ASSERT_TRUE(track) << track.error().full();
  EXPECT_EQ(track->frames, 1000u);
  EXPECT_EQ(track->sample_rate, 48000u);
  EXPECT_EQ(track->channels, 2u);
  const std::string bytes = read_file(cut).value();
  // 4003 bytes hold 1000 whole frames of 4 bytes, so the header says 4000 and the 3 bytes left
  // over are not counted.
  EXPECT_EQ(bytes.substr(0, 44), wav_header_bytes(48000, 2, 4000));
  EXPECT_EQ(bytes.size(), 44u + 4003u);  // the samples stay as they were

  const auto riff = dir / "riff.wav";
  {
    std::FILE* f = std::fopen(riff.c_str(), "wb");
    std::fputs("RIFF", f);
    std::fclose(f);
  }
  const auto fifo = dir / "fifo.wav";
  // Nothing opens the other end of the FIFO, so a plain blocking open for reading would hang the
  // test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::filesystem::path, std::string> refused[] = {
      {riff, "不是可修复的 WAV 文件"},
      {fifo, "不是普通文件"},
      {dir / "missing.wav", "No such file or directory"}};
  for (const auto& [path, message] : refused) {
    auto r = repair_wav(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), message) << path;
  }
}

TEST(ConvertToI16, FloatsAreClampedScaledAndTruncated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Scaling is by 32767 and cuts toward zero: 0.5 gives 16383.5 and becomes 16383, and -0.5
  // becomes -16383, where rounding down would give -16384. NaN of either sign becomes silence.
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{2.0f, 32767},   {-2.0f, -32767}, {nan, 0},     {0.5f, 16383},  {-0.5f, -16383}, {1.0f, 32767},
               {-1.0f, -32767}, {0.0f, 0},       {inf, 32767}, {-inf, -32767}, {1e-5f, 0},      {-nan, 0}};
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.in);
  std::vector<uint8_t> out = {9, 9, 9};  // stale content is cleared
  // The length argument counts frames, not samples: 12 values in 2 channels are 6 frames.
  convert_to_i16(in.data(), static_cast<uint32_t>(in.size() / 2), 2, true, out);
  ASSERT_EQ(out.size(), in.size() * 2);
  for (size_t i = 0; i < in.size(); ++i) {
    int16_t v;
    std::memcpy(&v, out.data() + i * 2, 2);
    EXPECT_EQ(v, cases[i].out) << "sample " << i << " = " << cases[i].in;
  }
}

TEST(ConvertToI16, IntegersAreCopied) {
  // -32768 must pass unchanged here, although the float path goes no lower than -32767.
  const std::vector<int16_t> in = {0, 1, -1, 32767, -32768, 1234};
  std::vector<uint8_t> out;
  convert_to_i16(in.data(), 3, 2, false, out);
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(std::memcmp(out.data(), in.data(), 12), 0);
}

}  // namespace
}  // namespace morvix::audio
