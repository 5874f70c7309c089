#include "morvix/render/decode.h"

#include <emmintrin.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "morvix/common/files.h"
#include "morvix/media/ffmpeg_args.h"
#include "morvix/media/probe.h"
#include "morvix/media/video_reader.h"
#include "morvix/process.h"

namespace morvix::render {

std::vector<std::string> decoder_argv(const std::filesystem::path& source, DecodeFormat format) {
  std::vector<std::string> v = {"-v", "error"};
  for (auto& a : media::ffmpeg_input("mov", source)) v.push_back(std::move(a));
  v.insert(v.end(),
           {"-f", "rawvideo", "-pix_fmt", format == DecodeFormat::i420_bt601 ? "yuv420p" : "bgra", "-"});
  return v;
}

namespace {

// "yuv420p(tv, smpte170m/unknown/unknown, progressive)": the limited range (or none named), the
// BT.601 matrix (or none named), progressive.
bool plain_bt601_420(std::string_view pix) {
  const size_t open = pix.find('(');
  if (pix.substr(0, open) != "yuv420p") return false;
  if (open == std::string_view::npos) return true;
  if (!pix.ends_with(')')) return false;
  bool progressive = false;
  for (std::string_view item : media::description_fields(pix.substr(open + 1, pix.size() - open - 2))) {
    if (item == "progressive") {
      progressive = true;
      continue;
    }
    if (item == "tv") continue;
    // Colour properties: matrix/primaries/transfer, or one name when all three agree. Only the
    // matrix changes the conversion.
    const std::string_view matrix = item.substr(0, item.find('/'));
    if (matrix != "bt470bg" && matrix != "smpte170m" && matrix != "unknown") return false;
  }
  return progressive;
}

// Limited-range BT.601 to BGRA in the fixed point ffmpeg's own x86 converter uses (the inputs
// shifted up by 3, then the high half of 16-bit products, a saturated sum, no rounding), so our
// frames are the ones its bgra output would have been. libyuv's rounding differs by up to 4.
constexpr int16_t kYCoeff = 9539;    // 255/219 in 1/8192
constexpr int16_t kVrCoeff = 13075;  // 1.596
constexpr int16_t kUbCoeff = 16525;  // 2.017
constexpr int16_t kVgCoeff = -6660;  // -0.813
constexpr int16_t kUgCoeff = -3209;  // -0.392
constexpr int16_t kYOffset = 16 << 3;
constexpr int16_t kUvOffset = 128 << 3;

inline int16_t mul_high(int a, int16_t c) {
  return static_cast<int16_t>((int32_t{static_cast<int16_t>(a)} * c) >> 16);
}
inline int16_t sat16(int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }
inline uint8_t sat8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

void bt601_row_plain(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, uint32_t from,
                     uint32_t width) {
  for (uint32_t x = from; x < width; ++x) {
    const int cu = (u[x / 2] << 3) - kUvOffset;
    const int cv = (v[x / 2] << 3) - kUvOffset;
    const int16_t yy = mul_high((y[x] << 3) - kYOffset, kYCoeff);
    const int16_t g = sat16(mul_high(cu, kUgCoeff) + mul_high(cv, kVgCoeff));
    uint8_t* p = out + size_t{x} * 4;
    p[0] = sat8(sat16(yy + mul_high(cu, kUbCoeff)));
    p[1] = sat8(sat16(yy + g));
    p[2] = sat8(sat16(yy + mul_high(cv, kVrCoeff)));
    p[3] = 255;
  }
}

// The same arithmetic 16 pixels at a time (SSE2, which every x86-64 has).
void bt601_row(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, uint32_t width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i y_off = _mm_set1_epi16(kYOffset), uv_off = _mm_set1_epi16(kUvOffset);
  const __m128i y_c = _mm_set1_epi16(kYCoeff), vr_c = _mm_set1_epi16(kVrCoeff),
                ub_c = _mm_set1_epi16(kUbCoeff), vg_c = _mm_set1_epi16(kVgCoeff),
                ug_c = _mm_set1_epi16(kUgCoeff);
  const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xff));
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i cu = _mm_sub_epi16(
        _mm_slli_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2)), zero),
                       3),
        uv_off);
    const __m128i cv = _mm_sub_epi16(
        _mm_slli_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2)), zero),
                       3),
        uv_off);
    const __m128i bu = _mm_mulhi_epi16(cu, ub_c);
    const __m128i guv = _mm_adds_epi16(_mm_mulhi_epi16(cu, ug_c), _mm_mulhi_epi16(cv, vg_c));
    const __m128i rv = _mm_mulhi_epi16(cv, vr_c);
    const __m128i ys = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    __m128i yy[2] = {_mm_unpacklo_epi8(ys, zero), _mm_unpackhi_epi8(ys, zero)};
    __m128i b[2], g[2], r[2];
    for (int h = 0; h < 2; ++h) {
      yy[h] = _mm_mulhi_epi16(_mm_sub_epi16(_mm_slli_epi16(yy[h], 3), y_off), y_c);
      // Each chroma sample serves two neighbouring pixels.
      auto pair = [h](__m128i c) { return h == 0 ? _mm_unpacklo_epi16(c, c) : _mm_unpackhi_epi16(c, c); };
      b[h] = _mm_adds_epi16(yy[h], pair(bu));
      g[h] = _mm_adds_epi16(yy[h], pair(guv));
      r[h] = _mm_adds_epi16(yy[h], pair(rv));
    }
    const __m128i b8 = _mm_packus_epi16(b[0], b[1]), g8 = _mm_packus_epi16(g[0], g[1]),
                  r8 = _mm_packus_epi16(r[0], r[1]);
    const __m128i bg_lo = _mm_unpacklo_epi8(b8, g8), bg_hi = _mm_unpackhi_epi8(b8, g8);
    const __m128i ra_lo = _mm_unpacklo_epi8(r8, alpha), ra_hi = _mm_unpackhi_epi8(r8, alpha);
    __m128i* o = reinterpret_cast<__m128i*>(out + size_t{x} * 4);
    _mm_storeu_si128(o, _mm_unpacklo_epi16(bg_lo, ra_lo));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(bg_lo, ra_lo));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(bg_hi, ra_hi));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(bg_hi, ra_hi));
  }
  bt601_row_plain(y, u, v, out, x, width);
}

}  // namespace

DecodeFormat decode_format_from_probe(std::string_view ffmpeg_text, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width % 2 || height % 2) return DecodeFormat::bgra;
  const media::Description d = media::parse_description(ffmpeg_text);
  const media::VideoLine* found = nullptr;
  for (const media::VideoLine& v : d.video) {
    if (!v.stream) continue;
    // A second picture stream (a cover image, another angle) might be the one ffmpeg picks.
    if (found) return DecodeFormat::bgra;
    found = &v;
  }
  if (!found || !plain_bt601_420(found->pixel_format)) return DecodeFormat::bgra;
  return found->exact_size == media::FrameSize{width, height} ? DecodeFormat::i420_bt601 : DecodeFormat::bgra;
}

SourceProbe source_probe_from(std::string_view ffmpeg_text, uint32_t width, uint32_t height) {
  SourceProbe out;
  const media::Description d = media::parse_description(ffmpeg_text);
  for (const media::VideoLine& v : d.video) {
    if (!v.stream) continue;
    out.has_video = true;
    if (!out.size) out.size = v.exact_size;
  }
  out.seconds = d.duration;
  out.audio_streams = d.audio_streams;
  out.format = decode_format_from_probe(ffmpeg_text, width, height);
  return out;
}

std::optional<SourceProbe> probe_source(const std::filesystem::path& ffmpeg,
                                        const std::filesystem::path& video, uint32_t width, uint32_t height) {
  if (!check_media_file(video)) return std::nullopt;
  // An export needs ffmpeg (its sound, its other decoders): one that cannot be started is found
  // here, before anything runs, as when the probe was ffmpeg's own.
  if (!process::check_startable(ffmpeg.string())) return std::nullopt;
  // The description ffmpeg would give, made without starting it: a start of ffmpeg costs more
  // processor time than the probe itself.
  if (auto text = media::describe_mov_input(video)) return source_probe_from(*text, width, height);
  process::SpawnOptions opts;
  opts.argv = {ffmpeg.string(), "-hide_banner"};
  for (auto& a : media::ffmpeg_input("mov", video)) opts.argv.push_back(std::move(a));
  opts.err = process::Stdio::Pipe;
  // ffmpeg describes its input and exits 1 for want of an output; the description is all we need.
  auto r = process::run(opts);
  if (!r) return std::nullopt;
  return source_probe_from(r->err, width, height);
}

DecodeFormat probe_decode_format(const std::filesystem::path& ffmpeg, const std::filesystem::path& video,
                                 uint32_t width, uint32_t height) {
  auto probe = probe_source(ffmpeg, video, width, height);
  return probe ? probe->format : DecodeFormat::bgra;
}

FrameDecoder::FrameDecoder(std::unique_ptr<process::Child> child, std::unique_ptr<media::VideoReader> reader,
                           uint32_t width, uint32_t height, DecodeFormat format)
    : child_(std::move(child)), reader_(std::move(reader)), width_(width), height_(height), format_(format) {
  if (format_ == DecodeFormat::i420_bt601) planes_.assign(size_t{width} * height * 3 / 2, 0);
}
FrameDecoder::FrameDecoder(FrameDecoder&&) noexcept = default;
FrameDecoder& FrameDecoder::operator=(FrameDecoder&&) noexcept = default;
FrameDecoder::~FrameDecoder() = default;

Result<FrameDecoder> FrameDecoder::start(const std::filesystem::path& ffmpeg,
                                         const std::filesystem::path& video, uint32_t width, uint32_t height,
                                         DecodeFormat format, bool in_process, unsigned min_threads) {
  MORVIX_TRY(check_media_file(video));
  // The frames ffmpeg would write, without the child, its raw-frame pipe and the copies around it.
  if (in_process && format == DecodeFormat::i420_bt601)
    if (auto reader = media::VideoReader::open(video, width, height, min_threads))
      return FrameDecoder(nullptr, std::move(reader), width, height, format);
  process::SpawnOptions opts;
  opts.argv.push_back(ffmpeg.string());
  for (auto& a : decoder_argv(video, format)) opts.argv.push_back(std::move(a));
  opts.out = process::Stdio::Pipe;
  opts.err = process::Stdio::Null;
  auto child = process::Child::spawn(opts);
  if (!child) return fail(std::move(child.error()));
  // A decoded frame is megabytes: a larger pipe hands it over in fewer steps.
  process::enlarge_pipe(child->stdout_fd());
  return FrameDecoder(std::make_unique<process::Child>(std::move(*child)), nullptr, width, height, format);
}

Result<bool> FrameDecoder::read_exact(std::span<uint8_t> into) {
  if (reader_) return reader_->read(into);
  size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = ::read(child_->stdout_fd(), into.data() + got, into.size() - got);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

void i420_row_to_bgra(const uint8_t* planes, uint32_t width, uint32_t height, uint32_t row, uint8_t* out) {
  const size_t pixels = size_t{width} * height;
  const uint32_t cw = width / 2;
  const uint8_t* u = planes + pixels;
  const uint8_t* v = u + pixels / 4;
  bt601_row(planes + size_t{row} * width, u + size_t{row / 2} * cw, v + size_t{row / 2} * cw, out, width);
}

size_t FrameDecoder::raw_frame_bytes() const {
  const size_t pixels = size_t{width_} * height_;
  return format_ == DecodeFormat::bgra ? pixels * 4 : pixels * 3 / 2;
}

Result<bool> FrameDecoder::read_raw(std::span<uint8_t> into) {
  return read_exact(into.first(raw_frame_bytes()));
}

Result<bool> FrameDecoder::read(std::span<uint8_t> bgra) {
  const size_t pixels = size_t{width_} * height_;
  if (format_ == DecodeFormat::bgra) return read_exact(bgra.first(pixels * 4));
  if (!MORVIX_TRY(read_exact(planes_))) return false;
  for (uint32_t row = 0; row < height_; ++row)
    i420_row_to_bgra(planes_.data(), width_, height_, row, bgra.data() + size_t{row} * width_ * 4);
  return true;
}

void FrameDecoder::stop() {
  if (child_) child_->kill();
}

}  // namespace morvix::render
