/*
 * Streams 16-bit PCM into WAV files and mends headers that no longer match the file size. A new
 * file starts with a 44-byte header whose data length is 0; appended bytes are counted in the
 * WavFile, and finalizing goes back to the start to write the real length. A file that was never
 * finalized therefore holds its samples but claims to have none, and the repair works the length
 * out from the file size. The start counter value of a WAV is kept apart from it, in a small JSON
 * file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "morvix/audio.h"
#include "morvix/common/files.h"
#include "morvix/json/reader.h"
#include "morvix/json/writer.h"
#include "morvix/timeline/take_folder.h"

namespace morvix::audio {

namespace {

// The length fields of a WAV header are 32 bits wide; longer lengths are held at this value so
// that they do not wrap round to a small one.
constexpr uint32_t kMaxLen = 0xFFFFFFFFu;

void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

// Low byte first whatever the host's byte order: 44100 is 0xAC44 and goes out as 44 AC 00 00.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A single write may take fewer bytes than asked, so the loop goes on from where it stopped. After
// an error, part of the data may already be in the file.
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

// The source is left with fd -1, so the descriptor has one owner and is closed once.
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
  // The RIFF length counts what follows its own field: the other 36 header bytes plus the data.
  // The sum is made in 64 bits because a data_len near the limit would overflow 32.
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
  // Bytes per second, then bytes per frame: 48000 Hz stereo gives 192000 and 4.
  put_u32(h, static_cast<uint32_t>(uint64_t{sample_rate} * channels * 2));
  put_u16(h, static_cast<uint16_t>(channels * 2));
  put_u16(h, 16);
  h += "data";
  put_u32(h, data_len);
  return h;
}

// Writes at the current file position, so the descriptor must stand at offset 0.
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
  // The count grows only after the whole block was written, and stops at kMaxLen.
  const uint64_t len = uint64_t{wav.data_len} + bytes.size();
  wav.data_len = len > kMaxLen ? kMaxLen : static_cast<uint32_t>(len);
  return {};
}

Result<uint32_t> finalize_wav(WavFile wav) {
  // The destructor closes the file on every path out of here.
  if (::lseek(wav.fd, 0, SEEK_SET) < 0) return fail(Error::from_errno(errno));
  MORVIX_TRY(write_wav_header(wav.fd, wav.sample_rate, wav.channels, wav.data_len));
  // The descriptor is taken out before closing, or the destructor would close the same number
  // again. An interrupted close counts as done, since Linux has released the descriptor by then.
  const int fd = std::exchange(wav.fd, -1);
  if (::close(fd) != 0 && errno != EINTR) return fail(Error::from_errno(errno));
  // Frames, at two bytes a sample: 192000 bytes of stereo are 48000.
  return wav.channels == 0 ? 0 : wav.data_len / 2 / wav.channels;
}

void convert_to_i16(const void* samples, uint32_t frames, uint16_t channels, bool is_float,
                    std::vector<uint8_t>& out) {
  out.clear();
  const size_t count = size_t{frames} * channels;
  out.resize(count * 2);
  // With nothing to convert, the input pointer is not touched.
  if (count == 0) return;
  const auto* in = static_cast<const uint8_t*>(samples);
  if (!is_float) {
    std::memcpy(out.data(), in, count * 2);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    float f;
    // Copied bytewise because the input need not be aligned for float.
    std::memcpy(&f, in + i * 4, 4);
    int16_t v = 0;
    // NaN becomes silence, as converting it to an integer is undefined. Other values are clamped
    // first: 0.5 gives 16383, and anything from -1.0 down gives -32767.
    if (!std::isnan(f)) {
      const float c = f < -1.0f ? -1.0f : (f > 1.0f ? 1.0f : f);
      v = static_cast<int16_t>(c * 32767.0f);  // truncates toward zero
    }
    out[i * 2] = static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF);
    out[i * 2 + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
  }
}

namespace {

uint32_t get_u32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t get_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

Status store_segment_start(const std::filesystem::path& wav, uint64_t start_qpc) {
  json::JsonWriter w(json::Layout::pretty);
  w.begin_object();
  w.key("start_qpc").value(start_qpc);
  w.end_object();
  return write_file_atomic(timeline::take::segment_start_path(wav), w.take(), /*sync=*/false);
}

// A missing, malformed or zero value gives nullopt, so callers see one "unknown" case.
std::optional<uint64_t> load_segment_start(const std::filesystem::path& wav) {
  auto bytes = read_file(timeline::take::segment_start_path(wav), 4096);
  if (!bytes) return std::nullopt;
  auto doc = json::parse_value(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("start_qpc");
  if (it == doc->end() || !it->is_number_unsigned()) return std::nullopt;
  const uint64_t v = it->get<uint64_t>();
  if (v == 0) return std::nullopt;
  return v;
}

Result<AudioTrack> repair_wav(const std::filesystem::path& wav) {
  // O_NOFOLLOW refuses a symbolic link as the last path component; the check below then turns away
  // whatever is not a regular file.
  const int fd = ::open(wav.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(file_msg::kNotRegular));
  unsigned char h[44];
  // Accepts just the layout that wav_header_bytes writes, with the data chunk at byte 36; a WAV
  // with other chunks before its data is refused unchanged.
  if (st.st_size < 44 || ::pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
      std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0 || get_u32(h + 16) != 16 ||
      get_u16(h + 20) != 1 || get_u16(h + 34) != 16 || std::memcmp(h + 36, "data", 4) != 0) {
    return fail(std::string(msg::kNotRepairable));
  }
  const uint16_t channels = get_u16(h + 22);
  const uint32_t rate = get_u32(h + 24);
  if (channels == 0 || rate == 0) return fail(std::string(msg::kNotRepairable));
  const uint64_t block = uint64_t{channels} * 2;
  // Rounds down to whole frames: a stereo file of 1051 bytes has 1007 after the header, which
  // makes 251 frames or 1004 bytes. The odd bytes stay in the file, uncounted.
  uint64_t data = (static_cast<uint64_t>(st.st_size) - 44) / block * block;
  if (data > kMaxLen) data = kMaxLen / block * block;
  const std::string header = wav_header_bytes(rate, channels, static_cast<uint32_t>(data));
  if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
    return fail(Error::from_errno(errno));
  return AudioTrack{wav, 0, data / block, rate, channels};
}

}  // namespace morvix::audio
