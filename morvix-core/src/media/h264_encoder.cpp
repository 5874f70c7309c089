/*
 * Encodes I420 frames to H.264 with x264 in this process and muxes the packets into an MP4 with
 * libavformat. Opening the encoder applies settings parsed from ffmpeg-style options and collects
 * the stream headers, which the MP4 writer needs when it opens. Each frame then goes through
 * encode(), and the packets x264 releases reach the writer through the sink. x264 holds frames
 * back, so the end takes two steps in order: flush() the encoder, then finish() the file.
 */
#include "morvix/media/h264_encoder.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <x264.h>
}

#include "media/av_error.h"
#include "morvix/common/text.h"
#include "morvix/media/encoder_child.h"

namespace morvix::media {

namespace {

std::optional<uint32_t> parse_u32(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Reads the options as flag and value pairs; a repeated flag keeps its last value. An unknown flag
// or a malformed number gives nothing rather than partial settings, and open_in_process() then
// leaves the work to the ffmpeg child.
std::optional<X264Settings> x264_settings_from_ffmpeg_args(std::span<const std::string> args) {
  X264Settings s;
  bool codec = false;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string_view key = args[i], value = args[i + 1];
    if (key == "-c:v") {
      if (value != "libx264") return std::nullopt;
      codec = true;
    } else if (key == "-preset") {
      s.preset = value;
    } else if (key == "-crf") {
      s.crf = parse_double(value);
      if (!s.crf) return std::nullopt;
    } else if (key == "-b:v" || key == "-maxrate" || key == "-bufsize") {
      const auto v = parse_u32(value);
      if (!v) return std::nullopt;
      (key == "-b:v" ? s.bitrate : key == "-maxrate" ? s.maxrate : s.bufsize) = *v;
    } else if (key == "-qp") {
      s.qp = parse_u32(value);
      if (!s.qp) return std::nullopt;
    } else if (key == "-x264-params") {
      s.params = value;
    } else {
      return std::nullopt;
    }
  }
  // The loop stops before an unpaired last argument, so an odd count is refused here.
  if (!codec || args.size() % 2) return std::nullopt;
  return s;
}

// ---- the encoder ----

struct H264Encoder::Impl {
  x264_t* x264 = nullptr;
  // Its planes point into the caller's frame, so the destructor has no pixel memory to free.
  x264_picture_t pic{};
  uint32_t width = 0, height = 0;
  Sink sink;
  ~Impl() {
    if (x264) x264_encoder_close(x264);
  }
};

H264Encoder::H264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Encoder::~H264Encoder() = default;

// The sink is stored but not called here, so a caller may create what the sink writes to after
// this returns, from the headers collected below, as long as it exists before the first encode().
Result<std::unique_ptr<H264Encoder>> H264Encoder::open(uint32_t width, uint32_t height, uint32_t fps,
                                                       const X264Settings& settings, Sink sink) {
  if (width < 2 || height < 2 || width % 2 || height % 2 || fps == 0)
    return fail("H.264 画面尺寸无效：" + std::to_string(width) + "x" + std::to_string(height));
  x264_param_t p;
  if (x264_param_default_preset(&p, settings.preset.c_str(), nullptr) < 0)
    return fail("x264 预设无效：" + settings.preset);
  // As ffmpeg's own wrapper sets them, so a file made here is the one its command line would make.
  p.i_csp = X264_CSP_I420;
  p.i_width = static_cast<int>(width);
  p.i_height = static_cast<int>(height);
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = fps;
  p.i_log_level = X264_LOG_ERROR;
  p.b_annexb = 1;
  p.b_repeat_headers = 0;  // MP4 keeps them in its header
  // Later tests override earlier ones: crf wins over a bitrate, and qp over both. x264 counts in
  // kbit/s, so 2500999 becomes 2500.
  if (settings.bitrate) {
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = static_cast<int>(settings.bitrate / 1000);
  }
  if (settings.crf) {
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = static_cast<float>(*settings.crf);
  }
  if (settings.qp) {
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = static_cast<int>(*settings.qp);
  }
  p.rc.i_vbv_buffer_size = static_cast<int>(settings.bufsize / 1000);
  p.rc.i_vbv_max_bitrate = static_cast<int>(settings.maxrate / 1000);
  // ffmpeg starts the buffer three quarters full.
  if (settings.bufsize) p.rc.f_vbv_buffer_init = 0.75f;
  // These items are applied last and can override the settings above. "sar=1/1:fullrange=off"
  // gives two items; a key without "=" gets the value "1". One refused item fails the whole open.
  for (std::string_view rest = settings.params; !rest.empty();) {
    const size_t colon = rest.find(':');
    const std::string_view item = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    const size_t eq = item.find('=');
    const std::string key(item.substr(0, eq));
    const std::string value(eq == std::string_view::npos ? std::string_view("1") : item.substr(eq + 1));
    if (x264_param_parse(&p, key.c_str(), value.c_str()) != 0)
      return fail("x264 参数无效：" + std::string(item));
  }

  auto impl = std::make_unique<Impl>();
  impl->width = width;
  impl->height = height;
  impl->sink = std::move(sink);
  impl->x264 = x264_encoder_open(&p);
  if (!impl->x264) return fail(std::string("打开 x264 编码器失败"));
  x264_picture_init(&impl->pic);
  impl->pic.img.i_csp = X264_CSP_I420;
  impl->pic.img.i_plane = 3;
  impl->pic.img.i_stride[0] = static_cast<int>(width);
  impl->pic.img.i_stride[1] = impl->pic.img.i_stride[2] = static_cast<int>(width / 2);

  std::unique_ptr<H264Encoder> enc(new H264Encoder(std::move(impl)));
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(enc->impl_->x264, &nals, &count) < 0)
    return fail(std::string("打开 x264 编码器失败"));
  // The parameter sets go to headers_ for the MP4's header, while the SEI waits in sei_ for the
  // first packet. The payloads are x264's memory, hence the copies.
  for (int k = 0; k < count; ++k) {
    auto& to = nals[k].i_type == NAL_SEI ? enc->sei_ : enc->headers_;
    to.insert(to.end(), nals[k].p_payload, nals[k].p_payload + nals[k].i_payload);
  }
  return enc;
}

// Joins one picture's NAL units into a single packet for the sink. A count of zero means x264 has
// released no picture yet, which is normal while it looks ahead. The packet's data points into
// packet_, which the next call overwrites, so the sink must copy what it keeps.
Status H264Encoder::emit(void* nals_v, int count, void* pic_v) {
  if (count <= 0) return {};
  auto* nals = static_cast<x264_nal_t*>(nals_v);
  auto* pic = static_cast<x264_picture_t*>(pic_v);
  packet_.clear();
  if (!sei_.empty()) {
    packet_ = std::move(sei_);
    sei_.clear();
  }
  for (int k = 0; k < count; ++k)
    packet_.insert(packet_.end(), nals[k].p_payload, nals[k].p_payload + nals[k].i_payload);
  return impl_->sink(H264Packet{packet_, pic->i_pts, pic->i_dts, pic->b_keyframe != 0});
}

// Takes one tightly packed frame and ignores bytes past its size. A packet that comes out may
// belong to an earlier frame.
Status H264Encoder::encode(std::span<const uint8_t> i420) {
  const size_t luma = size_t{impl_->width} * impl_->height;
  if (i420.size() < luma * 3 / 2)
    return fail("帧数据过短：" + std::to_string(i420.size()) + " < " + std::to_string(luma * 3 / 2));
  x264_picture_t& in = impl_->pic;
  // x264 copies the picture into its own frame before it returns.
  auto* base = const_cast<uint8_t*>(i420.data());
  // Y, U and V follow each other: at 1920x1080 U starts at byte 2073600, V at 2592000, and the
  // frame ends at 3110400.
  in.img.plane[0] = base;
  in.img.plane[1] = base + luma;
  in.img.plane[2] = base + luma + luma / 4;
  // Counts frames, matching the 1/fps time base set in open().
  in.i_pts = static_cast<int64_t>(frames_in_);
  in.i_type = X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  if (x264_encoder_encode(impl_->x264, &nals, &count, &in, &out) < 0)
    return fail(std::string("x264 编码失败"));
  ++frames_in_;
  return emit(nals, count, &out);
}

// A null picture asks x264 for a frame it still holds. This must run before Mp4Writer::finish(),
// or the last frames are missing from the file.
Status H264Encoder::flush() {
  while (x264_encoder_delayed_frames(impl_->x264) > 0) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    if (x264_encoder_encode(impl_->x264, &nals, &count, nullptr, &out) < 0)
      return fail(std::string("x264 编码失败"));
    MORVIX_TRY(emit(nals, count, &out));
  }
  return {};
}

// ---- the MP4 ----

struct Mp4Writer::Impl {
  AVFormatContext* ctx = nullptr;
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;
  AVRational frame_base{1, 1};
  // Dropped unfinished, the file stays without its index, as a killed ffmpeg leaves it.
  ~Impl() {
    if (ctx && ctx->pb) avio_closep(&ctx->pb);
    if (ctx) avformat_free_context(ctx);
    av_packet_free(&packet);
  }
};

Mp4Writer::Mp4Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mp4Writer::~Mp4Writer() = default;

Result<std::unique_ptr<Mp4Writer>> Mp4Writer::open(const std::filesystem::path& path, uint32_t width,
                                                   uint32_t height, uint32_t fps,
                                                   std::span<const uint8_t> headers, Mp4Layout layout) {
  const std::string what = "写入 MP4 失败：" + utf8_lossy(path.string());
  quiet_libav();
  // "file:" keeps a name with a colon from being read as a protocol; fast start opens the file
  // again by this name.
  const std::string url = "file:" + path.string();
  auto impl = std::make_unique<Impl>();
  int rc = avformat_alloc_output_context2(&impl->ctx, nullptr, "mp4", url.c_str());
  if (rc < 0 || !impl->ctx) return fail(what, Error(av_text(rc)));
  impl->stream = avformat_new_stream(impl->ctx, nullptr);
  impl->packet = av_packet_alloc();
  if (!impl->stream || !impl->packet) return fail(what, Error(av_text(AVERROR(ENOMEM))));
  AVCodecParameters* par = impl->stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = static_cast<int>(width);
  par->height = static_cast<int>(height);
  par->format = AV_PIX_FMT_YUV420P;
  par->sample_aspect_ratio = AVRational{1, 1};
  // The tags of the export's pictures: sRGB converted with the BT.601 matrix, limited range.
  par->color_space = AVCOL_SPC_SMPTE170M;
  par->color_primaries = AVCOL_PRI_BT709;
  par->color_trc = AVCOL_TRC_IEC61966_2_1;
  par->color_range = AVCOL_RANGE_MPEG;
  // Uses libav's allocator because freeing ctx frees this too; libav expects the zeroed padding
  // after the data.
  par->extradata = static_cast<uint8_t*>(av_mallocz(headers.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return fail(what, Error(av_text(AVERROR(ENOMEM))));
  std::memcpy(par->extradata, headers.data(), headers.size());
  par->extradata_size = static_cast<int>(headers.size());
  // Kept apart from the stream's time base, which avformat_write_header() may replace.
  impl->frame_base = AVRational{1, static_cast<int>(fps)};
  impl->stream->time_base = impl->frame_base;
  impl->stream->avg_frame_rate = AVRational{static_cast<int>(fps), 1};
  rc = avio_open(&impl->ctx->pb, url.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) return fail(what, Error(av_text(rc)));
  AVDictionary* opts = nullptr;
  // A fragment spans about half a second: 500000 microseconds, or 15 frames at 30 fps. A timescale
  // of fps makes one frame one tick, and the flag pushes packets out to the file instead of
  // leaving them in the I/O buffer.
  if (layout == Mp4Layout::fragmented) {
    av_dict_set(&opts, "movflags", std::string(kFragmentedMovflags).c_str(), 0);
    av_dict_set(&opts, "frag_duration", "500000", 0);
    av_dict_set(&opts, "video_track_timescale", std::to_string(fps).c_str(), 0);
    impl->ctx->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  } else {
    av_dict_set(&opts, "movflags", "+faststart", 0);
  }
  rc = avformat_write_header(impl->ctx, &opts);
  av_dict_free(&opts);
  if (rc < 0) return fail(what, Error(av_text(rc)));
  return std::unique_ptr<Mp4Writer>(new Mp4Writer(std::move(impl)));
}

// Copies the data, since it lies in the encoder's reused buffer. Packets must arrive in decoding
// order, as the encoder emits them, because av_write_frame() does not reorder them.
Status Mp4Writer::write(const H264Packet& in) {
  AVPacket* pkt = impl_->packet;
  if (int rc = av_new_packet(pkt, static_cast<int>(in.data.size())); rc < 0)
    return fail(std::string("写入 MP4 失败"), Error(av_text(rc)));
  std::memcpy(pkt->data, in.data.data(), in.data.size());
  // At 30 fps with a stream time base of 1/15360, frame 2 becomes 2 * 15360 / 30 = 1024.
  const AVRational to = impl_->stream->time_base;
  pkt->pts = av_rescale_q(in.pts, impl_->frame_base, to);
  pkt->dts = av_rescale_q(in.dts, impl_->frame_base, to);
  pkt->duration = av_rescale_q(1, impl_->frame_base, to);
  pkt->flags = in.key ? AV_PKT_FLAG_KEY : 0;
  pkt->stream_index = 0;
  const int rc = av_write_frame(impl_->ctx, pkt);
  // av_write_frame() leaves the reference with the caller, so it is dropped before rc is checked.
  av_packet_unref(pkt);
  if (rc < 0) return fail(std::string("写入 MP4 失败"), Error(av_text(rc)));
  return {};
}

// The trailer needs the file still open, so closing comes second, and a close error counts only if
// the trailer succeeded. avio_closep() also nulls pb, which keeps the destructor from closing it
// again.
Status Mp4Writer::finish() {
  int rc = av_write_trailer(impl_->ctx);
  const int closed = avio_closep(&impl_->ctx->pb);
  if (rc >= 0) rc = closed;
  if (rc < 0) return fail(std::string("写入 MP4 失败"), Error(av_text(rc)));
  return {};
}

}  // namespace morvix::media
