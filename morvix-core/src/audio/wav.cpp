#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "morvix/audio.h"

namespace morvix::audio {

namespace {

constexpr uint32_t kMaxLen = 0xFFFFFFFFu;

void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

Status write_fully(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

WavFile::WavFile(WavFile&& o) noexcept
    : fd(std::exchange(o.fd, -1)), sample_rate(o.sample_rate), data_len(o.data_len), channels(o.channels) {}

WavFile& WavFile::operator=(WavFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    sample_rate = o.sample_rate;
    data_len = o.data_len;
    channels = o.channels;
  }
  return *this;
}

WavFile::~WavFile() {
  if (fd >= 0) ::close(fd);
}

std::string wav_header_bytes(uint32_t sample_rate, uint16_t channels, uint32_t data_len) {
  const uint64_t riff = uint64_t{data_len} + 36;
  std::string h;
  h.reserve(44);
  h += "RIFF";
  put_u32(h, riff > kMaxLen ? kMaxLen : static_cast<uint32_t>(riff));
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, 1);
  put_u16(h, channels);
  put_u32(h, sample_rate);
  put_u32(h, static_cast<uint32_t>(uint64_t{sample_rate} * channels * 2));
  put_u16(h, static_cast<uint16_t>(channels * 2));
  put_u16(h, 16);
  h += "data";
  put_u32(h, data_len);
  return h;
}

Status write_wav_header(int fd, uint32_t sample_rate, uint16_t channels, uint32_t data_len) {
  const std::string h = wav_header_bytes(sample_rate, channels, data_len);
  return write_fully(fd, h.data(), h.size());
}

Result<WavFile> create_wav(const std::filesystem::path& path, uint32_t sample_rate, uint16_t channels) {
  if (path.has_parent_path()) {
    std::error_code ec;  // a failure here shows up when the file is opened
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  WavFile wav;
  wav.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (wav.fd < 0) return fail(Error::from_errno(errno));
  wav.sample_rate = sample_rate;
  wav.channels = channels;
  MORVIX_TRY(write_wav_header(wav.fd, sample_rate, channels, 0));
  return wav;
}

Status append_samples(WavFile& wav, std::span<const uint8_t> bytes) {
  MORVIX_TRY(write_fully(wav.fd, bytes.data(), bytes.size()));
  const uint64_t len = uint64_t{wav.data_len} + bytes.size();
  wav.data_len = len > kMaxLen ? kMaxLen : static_cast<uint32_t>(len);
  return {};
}

Result<uint32_t> finalize_wav(WavFile wav) {
  // The destructor closes the file on every path out of here.
  if (::lseek(wav.fd, 0, SEEK_SET) < 0) return fail(Error::from_errno(errno));
  MORVIX_TRY(write_wav_header(wav.fd, wav.sample_rate, wav.channels, wav.data_len));
  const int fd = std::exchange(wav.fd, -1);
  if (::close(fd) != 0 && errno != EINTR) return fail(Error::from_errno(errno));
  return wav.channels == 0 ? 0 : wav.data_len / 2 / wav.channels;
}

void convert_to_i16(const void* samples, uint32_t frames, uint16_t channels, bool is_float,
                    std::vector<uint8_t>& out) {
  out.clear();
  const size_t count = size_t{frames} * channels;
  out.resize(count * 2);
  if (count == 0) return;
  const auto* in = static_cast<const uint8_t*>(samples);
  if (!is_float) {
    std::memcpy(out.data(), in, count * 2);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    float f;
    std::memcpy(&f, in + i * 4, 4);
    int16_t v = 0;
    if (!std::isnan(f)) {
      const float c = f < -1.0f ? -1.0f : (f > 1.0f ? 1.0f : f);
      v = static_cast<int16_t>(c * 32767.0f);  // truncates toward zero
    }
    out[i * 2] = static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF);
    out[i * 2 + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
  }
}

}  // namespace morvix::audio
