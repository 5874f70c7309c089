/*
 * Rewraps a media file as a fast-start MP4 without encoding it again, either by running ffmpeg or
 * with libavformat inside this process. Both ways go through copy_into_place, which checks the
 * input, hands the copying step the path of a PartialFile and renames that file over the output
 * once the step succeeds. Until the rename an existing output is untouched, and on a failure the
 * PartialFile is removed as it goes out of scope.
 */
#include "morvix/media/remux.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/av_error.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/media/ffmpeg_args.h"
#include "morvix/media/partial_file.h"
#include "morvix/media/run.h"

namespace morvix::media {

namespace {

// The input's streams copied into a fast-start MP4 at `output`, as "-c copy -movflags +faststart"
// does.
Status copy_streams(const std::filesystem::path& input, const std::filesystem::path& output) {
  quiet_libav();
  const std::string name = utf8_lossy(input.string());
  auto failed = [&](int rc) {
    return fail(fill_placeholders(remux_msg::kFailed, {name + ": " + av_text(rc)}));
  };
  // "file:" keeps a name with a colon from being read as a protocol; fast start opens the output
  // again by its name.
  const std::string in_url = "file:" + input.string();
  const std::string out_url = "file:" + output.string();
  // Frees everything on each early return. The output's pb is closed before its context is freed,
  // as avformat_free_context does not close it.
  struct Contexts {
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    AVPacket* packet = nullptr;
    ~Contexts() {
      av_packet_free(&packet);
      if (out && out->pb) avio_closep(&out->pb);
      if (out) avformat_free_context(out);
      if (in) avformat_close_input(&in);
    }
  } c;
  if (int rc = avformat_open_input(&c.in, in_url.c_str(), av_find_input_format("mov"), nullptr); rc < 0)
    return failed(rc);
  if (int rc = avformat_alloc_output_context2(&c.out, nullptr, "mp4", out_url.c_str()); rc < 0 || !c.out)
    return failed(rc < 0 ? rc : AVERROR(ENOMEM));
  // Output index for each input stream, -1 for one left out. Video, data, audio gives {0, -1, 1}.
  std::vector<int> to(c.in->nb_streams, -1);
  for (unsigned i = 0; i < c.in->nb_streams; ++i) {
    const AVStream* from = c.in->streams[i];
    const AVMediaType type = from->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
    AVStream* st = avformat_new_stream(c.out, nullptr);
    if (!st) return failed(AVERROR(ENOMEM));
    if (int rc = avcodec_parameters_copy(st->codecpar, from->codecpar); rc < 0) return failed(rc);
    // The tag belongs to the input's container and may not be valid in MP4; 0 lets the muxer
    // choose its own.
    st->codecpar->codec_tag = 0;
    // Only a hint: avformat_write_header may replace it, which is why the packets are rescaled to
    // the stream's value read after the header.
    st->time_base = from->time_base;
    st->avg_frame_rate = from->avg_frame_rate;
    st->sample_aspect_ratio = from->sample_aspect_ratio;
    st->disposition = from->disposition;
    av_dict_copy(&st->metadata, from->metadata, 0);
    to[i] = st->index;
  }
  if (c.out->nb_streams == 0) return failed(AVERROR_STREAM_NOT_FOUND);
  av_dict_copy(&c.out->metadata, c.in->metadata, 0);
  if (int rc = avio_open(&c.out->pb, out_url.c_str(), AVIO_FLAG_WRITE); rc < 0) return failed(rc);
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "movflags", "+faststart", 0);
  const int header = avformat_write_header(c.out, &opts);
  // avformat_write_header leaves the options it did not use in the dictionary, so it is freed
  // whether or not the header was written.
  av_dict_free(&opts);
  if (header < 0) return failed(header);
  c.packet = av_packet_alloc();
  if (!c.packet) return failed(AVERROR(ENOMEM));
  for (;;) {
    const int rc = av_read_frame(c.in, c.packet);
    if (rc == AVERROR_EOF) break;
    // Any error but the end of the file fails the copy, so a broken read does not pass for a
    // shorter file.
    if (rc < 0) return failed(rc);
    const int index = c.packet->stream_index;
    // The size check covers streams that the demuxer adds after the table was built.
    if (index < 0 || static_cast<size_t>(index) >= to.size() || to[index] < 0) {
      av_packet_unref(c.packet);
      continue;
    }
    // A timestamp of 1001 in units of 1/30000 becomes 3003 in units of 1/90000.
    av_packet_rescale_ts(c.packet, c.in->streams[index]->time_base, c.out->streams[to[index]]->time_base);
    c.packet->stream_index = to[index];
    // The byte position was that of the input file and means nothing in the output.
    c.packet->pos = -1;
    // The packet is the muxer's after this, written or not.
    if (int w = av_interleaved_write_frame(c.out, c.packet); w < 0) return failed(w);
  }
  if (int rc = av_write_trailer(c.out); rc < 0) return failed(rc);
  // Closing flushes buffered bytes, so a late write error shows here. It also clears pb, which
  // keeps the destructor from closing it twice.
  if (int rc = avio_closep(&c.out->pb); rc < 0) return failed(rc);
  return {};
}

}  // namespace

std::vector<std::string> remux_argv(const std::filesystem::path& input, const std::filesystem::path& output) {
  // "-y" lets ffmpeg overwrite a partial file left by an interrupted run instead of refusing.
  std::vector<std::string> v = {"-y", "-v", "error"};
  for (auto& a : ffmpeg_input("mov", input)) v.push_back(std::move(a));
  v.insert(v.end(), {"-c", "copy", "-movflags", "+faststart", ffmpeg_path_arg(output)});
  return v;
}

namespace {

// ffmpeg truncates its output before it knows whether the copy will work: a failed run must not
// cost the file that was there (an earlier export, a recovered take). `copy` writes the partial file.
template <typename Copy>
Status copy_into_place(const std::filesystem::path& input, const std::filesystem::path& output, Copy&& copy) {
  if (auto st = check_media_file(input); !st)
    return fail(fill_placeholders(remux_msg::kFailed, {st.error().message()}), std::move(st.error()));
  // Must outlive the copy and the commit: its destructor is what cleans up when either returns
  // early.
  PartialFile part(output);
  MORVIX_TRY(copy(part.path()));
  MORVIX_TRY_CTX(part.commit(), fill_placeholders(remux_msg::kFailed, {output.string()}));
  return {};
}

}  // namespace

Status remux_copy(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                  const std::filesystem::path& output) {
  return copy_into_place(input, output, [&](const std::filesystem::path& part) {
    return run_ffmpeg_step(ffmpeg, remux_argv(input, part), remux_msg::kCannotStart, remux_msg::kFailed);
  });
}

Status remux_copy_in_process(const std::filesystem::path& input, const std::filesystem::path& output) {
  return copy_into_place(input, output,
                         [&](const std::filesystem::path& part) { return copy_streams(input, part); });
}

}  // namespace morvix::media
