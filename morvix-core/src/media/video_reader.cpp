#include "morvix/media/video_reader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "morvix/media/ffmpeg_args.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include "media/av_error.h"

namespace morvix::media {

namespace {

// Every picture in its own slot: the index lists them all (as many as the track's header counts:
// a fragmented file's index grows as it is read), their decode timestamps one slot apart, the
// slot one period of the stream's rate, none marked to be dropped, and the first picture at the
// file's start. Then ffmpeg's constant-rate output keeps each picture once and adds none.
bool one_picture_per_slot(const AVFormatContext* fmt, AVStream* st) {
  const AVRational r = st->r_frame_rate;
  if (r.num <= 0 || r.den <= 0 || av_cmp_q(r, st->avg_frame_rate) != 0) return false;
  const AVRational tb = st->time_base;
  if (tb.num <= 0 || tb.den <= 0) return false;
  const __int128 slot_num = static_cast<__int128>(tb.den) * r.den;
  const __int128 slot_den = static_cast<__int128>(tb.num) * r.num;
  if (slot_num % slot_den != 0) return false;
  const int64_t slot = static_cast<int64_t>(slot_num / slot_den);
  const int n = avformat_index_get_entries_count(st);
  if (n <= 0 || slot <= 0 || st->nb_frames != n) return false;
  const AVIndexEntry* first = avformat_index_get_entry(st, 0);
  if (!first) return false;
  const int64_t t0 = first->timestamp;
  for (int k = 0; k < n; ++k) {
    const AVIndexEntry* e = avformat_index_get_entry(st, k);
    if (!e || (e->flags & AVINDEX_DISCARD_FRAME) || e->timestamp != t0 + static_cast<int64_t>(k) * slot)
      return false;
  }
  if (st->start_time == AV_NOPTS_VALUE || fmt->start_time == AV_NOPTS_VALUE) return false;
  return av_rescale_q(st->start_time, tb, AV_TIME_BASE_Q) == fmt->start_time;
}

// The library's messages of the thread describing an input go into its text, as the command's
// standard error would hold them (its level, information and above, without the prefixes); every
// other message goes where the library sends it by default.
thread_local std::string* t_description = nullptr;

void log_to_description(void* avcl, int level, const char* fmt, va_list vl) {
  std::string* out = t_description;
  if (!out) {
    av_log_default_callback(avcl, level, fmt, vl);
    return;
  }
  if (level > AV_LOG_INFO) return;
  va_list again;
  va_copy(again, vl);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, fmt, vl);
  if (n > 0 && static_cast<size_t>(n) < sizeof small) {
    out->append(small, static_cast<size_t>(n));
  } else if (n > 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, again);
    out->append(big.data(), static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace

std::optional<std::string> describe_mov_input(const std::filesystem::path& path) {
  static std::once_flag installed;
  std::call_once(installed, [] { av_log_set_callback(log_to_description); });
  std::string text;
  struct Capture {
    explicit Capture(std::string* to) { t_description = to; }
    ~Capture() { t_description = nullptr; }
  } capture(&text);
  AVFormatContext* fmt = nullptr;
  // "file:" opens this very file whatever its name holds; the dump names it as the command line does.
  const std::string url = "file:" + path.string();
  if (avformat_open_input(&fmt, url.c_str(), av_find_input_format("mov"), nullptr) < 0) return std::nullopt;
  const int probed = avformat_find_stream_info(fmt, nullptr);
  if (probed >= 0) av_dump_format(fmt, 0, ffmpeg_path_arg(path).c_str(), 0);
  avformat_close_input(&fmt);
  // Another part of the process may have taken the library's messages for itself.
  if (probed < 0 || text.find("Input #0") == std::string::npos) return std::nullopt;
  return text;
}

struct VideoReader::Impl {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  uint32_t width = 0, height = 0;
  uint64_t frames = 0;
  bool flushed = false;
  ~Impl() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }
};

VideoReader::VideoReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoReader::~VideoReader() = default;

uint64_t VideoReader::frames() const { return impl_->frames; }

std::unique_ptr<VideoReader> VideoReader::open(const std::filesystem::path& path, uint32_t width,
                                               uint32_t height, unsigned min_threads) {
  if (width == 0 || height == 0 || width % 2 || height % 2) return nullptr;
  quiet_libav();
  auto impl = std::make_unique<Impl>();
  // "file:" keeps a name with a colon from being read as a protocol; the take is MP4, as the
  // decoder's command line says with "-f mov".
  const std::string url = "file:" + path.string();
  if (avformat_open_input(&impl->fmt, url.c_str(), av_find_input_format("mov"), nullptr) < 0) return nullptr;
  if (avformat_find_stream_info(impl->fmt, nullptr) < 0) return nullptr;
  AVStream* st = nullptr;
  for (unsigned k = 0; k < impl->fmt->nb_streams; ++k) {
    AVStream* s = impl->fmt->streams[k];
    if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    // A second picture stream (a cover image, another angle) might be the one ffmpeg picks.
    if (st) return nullptr;
    st = s;
  }
  if (!st) return nullptr;
  const AVCodecParameters* par = st->codecpar;
  if (par->format != AV_PIX_FMT_YUV420P || par->color_range == AVCOL_RANGE_JPEG ||
      par->width != static_cast<int>(width) || par->height != static_cast<int>(height))
    return nullptr;
  // ffmpeg turns a rotated picture upright with filters of its own.
  if (av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) return nullptr;
  if (!one_picture_per_slot(impl->fmt, st)) return nullptr;
  impl->stream = st->index;
  impl->frames = static_cast<uint64_t>(avformat_index_get_entries_count(st));
  for (unsigned k = 0; k < impl->fmt->nb_streams; ++k)
    if (static_cast<int>(k) != impl->stream) impl->fmt->streams[k]->discard = AVDISCARD_ALL;

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return nullptr;
  impl->dec = avcodec_alloc_context3(codec);
  if (!impl->dec || avcodec_parameters_to_context(impl->dec, par) < 0) return nullptr;
  impl->dec->pkt_timebase = st->time_base;
  // The reader runs on a thread of its own ahead of a consumer that takes several times longer per
  // picture (the export's compositing and encoding): one decoding thread keeps ahead of it up to a
  // 1440p screen and spends a fifth less processor time than frame threads (600 1080p pictures:
  // 1.2 s against 1.4-1.8 s). Larger pictures get as many as there are processors, as ffmpeg's own
  // "-threads auto"; the pictures are the same either way. A consumer that takes only some of the
  // pictures (a GIF's render keeps one in four) asks for more.
  impl->dec->thread_count = uint64_t{width} * height <= uint64_t{2560} * 1440
                                ? static_cast<int>(std::clamp(min_threads, 1u, 16u))
                                : 0;
  if (avcodec_open2(impl->dec, codec, nullptr) < 0) return nullptr;
  impl->packet = av_packet_alloc();
  impl->frame = av_frame_alloc();
  if (!impl->packet || !impl->frame) return nullptr;
  impl->width = width;
  impl->height = height;
  return std::unique_ptr<VideoReader>(new VideoReader(std::move(impl)));
}

Result<bool> VideoReader::read(std::span<uint8_t> i420) {
  Impl& m = *impl_;
  const size_t luma = size_t{m.width} * m.height;
  if (i420.size() < luma / 2 * 3)
    return fail("帧缓冲过小：" + std::to_string(i420.size()) + " < " + std::to_string(luma / 2 * 3));
  for (;;) {
    const int rc = avcodec_receive_frame(m.dec, m.frame);
    if (rc == 0) {
      AVFrame* f = m.frame;
      if (f->format != AV_PIX_FMT_YUV420P || f->width != static_cast<int>(m.width) ||
          f->height != static_cast<int>(m.height)) {
        av_frame_unref(f);
        return fail(std::string("解码画面的格式或尺寸变了"));
      }
      const int w = static_cast<int>(m.width), h = static_cast<int>(m.height);
      uint8_t* y = i420.data();
      uint8_t* u = y + luma;
      uint8_t* v = u + luma / 4;
      av_image_copy_plane(y, w, f->data[0], f->linesize[0], w, h);
      av_image_copy_plane(u, w / 2, f->data[1], f->linesize[1], w / 2, h / 2);
      av_image_copy_plane(v, w / 2, f->data[2], f->linesize[2], w / 2, h / 2);
      av_frame_unref(f);
      return true;
    }
    if (rc == AVERROR_EOF) return false;
    // A picture that fails to decode is left out and the next one read, as ffmpeg does.
    if (rc != AVERROR(EAGAIN)) continue;
    if (m.flushed) return false;
    for (;;) {
      const int got = av_read_frame(m.fmt, m.packet);
      if (got < 0) {
        // The end of the file, or a read that failed there: what was decoded is kept, as ffmpeg
        // keeps it.
        avcodec_send_packet(m.dec, nullptr);
        m.flushed = true;
        break;
      }
      if (m.packet->stream_index != m.stream) {
        av_packet_unref(m.packet);
        continue;
      }
      const int sent = avcodec_send_packet(m.dec, m.packet);
      av_packet_unref(m.packet);
      if (sent < 0 && sent != AVERROR_INVALIDDATA) return fail("解码失败：" + av_text(sent));
      break;
    }
  }
}

}  // namespace morvix::media
