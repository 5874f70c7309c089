#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "morvix/audio.h"
#include "morvix/common/text.h"
#include "morvix/media/ffmpeg_args.h"

namespace morvix::audio {

namespace {

// A WAV file that holds nothing but its header, or cannot be read, gives no sound.
bool holds_samples(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 44;
}

// atrim reads a duration of 0 as "no limit", so a segment whose duration prints as 0.000 has to
// stay out of the graph or it would run on under every later segment.
bool has_length(double duration) {
  return duration > 0 && std::isfinite(duration) && fixed3(duration) != "0.000";
}

std::string silence_part(double duration, std::string_view label) {
  return "anullsrc=r=48000:cl=stereo,atrim=duration=" + fixed3(duration) + ",asetpts=PTS-STARTPTS[" +
         std::string(label) + "]";
}

void append_sources(std::span<const AudioSegment> segments, size_t first_input, std::string_view label,
                    std::vector<std::string>& parts) {
  if (segments.size() == 1) {
    const AudioSegment& s = segments[0];
    // A lone empty file would make ffmpeg write an output without any stream.
    parts.push_back(holds_samples(s.path) ? align_input(first_input, s.start, label)
                                          : silence_part(s.duration, label));
    return;
  }
  std::vector<size_t> inputs(segments.size());
  for (size_t k = 0; k < segments.size(); ++k) inputs[k] = first_input + k;
  segment_chain(inputs, segments, label, parts);
}

}  // namespace

std::string fixed3(double value) { return fixed_decimals(value, 3); }

int64_t delay_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);  // halves away from zero
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

std::string align_input(size_t input, double start, std::string_view label) {
  const std::string i = std::to_string(input);
  std::string out;
  if (start < -0.002) {
    out = "[" + i + ":a]atrim=start=" + fixed3(-start) + ",asetpts=PTS-STARTPTS,";
  } else {
    out = "[" + i + ":a]asetpts=PTS-STARTPTS,";
  }
  if (start > 0.002) {
    const std::string d = std::to_string(delay_ms(start));
    out += "adelay=" + d + "|" + d + ",";
  }
  // Our WAVs carry no channel mask: without a named layout ffmpeg cannot convert the sound after
  // adelay for the loudness chain, and a mono microphone would stay mono beside a stereo mix.
  out += "aresample=48000,aformat=channel_layouts=stereo[" + std::string(label) + "]";
  return out;
}

void segment_chain(std::span<const size_t> inputs, std::span<const AudioSegment> segments,
                   std::string_view label, std::vector<std::string>& parts) {
  std::string joined;
  size_t count = 0;
  for (size_t k = 0; k < segments.size() && k < inputs.size(); ++k) {
    const AudioSegment& s = segments[k];
    if (!has_length(s.duration)) continue;
    const std::string lk = std::string(label) + std::to_string(k);
    const bool first = count == 0;
    if (holds_samples(s.path)) {
      const std::string i = std::to_string(inputs[k]);
      std::string part;
      if (s.start < -0.002) {
        part = "[" + i + ":a]atrim=start=" + fixed3(-s.start) + ",asetpts=PTS-STARTPTS,";
      } else {
        part = "[" + i + ":a]asetpts=PTS-STARTPTS,";
      }
      part += "aresample=48000,aformat=channel_layouts=stereo,";
      // What was cut from the front of the first segment is part of its duration: it must end where
      // the next segment starts, or every later one would run late by the cut.
      const double length = first && s.start < -0.002 ? s.duration + s.start : s.duration;
      part += "atrim=duration=" + fixed3(length) + ",apad=whole_dur=" + fixed3(length);
      // Only the first segment is delayed: the concatenation places the others.
      if (first && s.start > 0.002) part += ",adelay=" + std::to_string(delay_ms(s.start)) + ":all=1";
      part += "[" + lk + "]";
      parts.push_back(std::move(part));
    } else {
      parts.push_back(silence_part(s.duration, lk));
    }
    joined += "[" + lk + "]";
    ++count;
  }
  if (count == 0) {
    // Nothing of any length: silence, which the padding of the output stretches to the video.
    parts.push_back("anullsrc=r=48000:cl=stereo,atrim=duration=0.001[" + std::string(label) + "]");
    return;
  }
  parts.push_back(joined + "concat=n=" + std::to_string(count) + ":v=0:a=1[" + std::string(label) + "]");
}

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string graph;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) graph += ';';
    graph += parts[i];
  }
  return graph;
}

// The mixed stream [aout]: with `mic_too` the microphone's own stream [m2] comes out of the same
// graph beside it.
std::string mixed_graph(std::span<const AudioSegment> system, std::span<const AudioSegment> mic,
                        size_t first_input, bool mic_too) {
  std::vector<std::string> parts;
  if (!system.empty()) append_sources(system, first_input, "s1", parts);
  if (!mic.empty()) {
    append_sources(mic, first_input + system.size(), "m0", parts);
    // Endless microphone sound: both output streams then last as long as the copied video, which
    // -shortest ends them at, instead of the video being cut to the sound.
    parts.push_back(mic_too ? "[m0]apad,asplit=2[m1][m2]" : "[m0]apad[m1]");
  }
  if (!system.empty() && !mic.empty()) {
    parts.push_back(
        "[s1][m1]amix=inputs=2:duration=longest:normalize=0,loudnorm=I=-14:TP=-1.5:LRA=11,aresample=48000,"
        "alimiter=limit=0.95[aout]");
  } else if (!system.empty()) {
    parts.push_back("[s1]loudnorm=I=-14:TP=-1.5:LRA=11,aresample=48000,alimiter=limit=0.95,apad[aout]");
  } else {
    parts.push_back("[m1]anull[aout]");
  }
  return joined(parts);
}

}  // namespace

std::string mix_graph(std::span<const AudioSegment> system, std::span<const AudioSegment> mic) {
  return mixed_graph(system, mic, 1, true);
}

std::string mixed_stream_graph(std::span<const AudioSegment> system, std::span<const AudioSegment> mic) {
  return mixed_graph(system, mic, 0, false);
}

std::string mic_stream_graph(std::span<const AudioSegment> mic) {
  std::vector<std::string> parts;
  append_sources(mic, 0, "m0", parts);
  parts.push_back("[m0]apad[m2]");
  return joined(parts);
}

std::vector<std::string> mix_args(std::span<const AudioSegment> system, std::span<const AudioSegment> mic,
                                  const std::filesystem::path& video, const std::filesystem::path& output,
                                  std::optional<double> length) {
  std::vector<std::string> args = {"-y", "-v", "error"};
  auto input = [&](std::string_view format, const std::filesystem::path& p) {
    for (auto& a : media::ffmpeg_input(format, p)) args.push_back(std::move(a));
  };
  input("mov", video);
  for (const auto& s : system) input("wav", s.path);
  for (const auto& s : mic) input("wav", s.path);
  args.insert(args.end(), {"-filter_complex", mix_graph(system, mic), "-map", "0:v", "-map", "[aout]"});
  if (!mic.empty()) args.insert(args.end(), {"-map", "[m2]"});
  args.insert(args.end(),
              {"-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-shortest"});
  // -shortest alone lets the filters' final flush (loudnorm holds seconds) run past the video.
  if (length && *length > 0 && std::isfinite(*length)) args.insert(args.end(), {"-t", fixed3(*length)});
  args.push_back(media::ffmpeg_path_arg(output));
  return args;
}

namespace {

void wav_inputs(std::span<const AudioSegment> segments, std::vector<std::string>& args) {
  for (const auto& s : segments)
    for (auto& a : media::ffmpeg_input("wav", s.path)) args.push_back(std::move(a));
}

const std::vector<std::string> kAac = {"-c:a", "aac", "-b:a", "192k"};

}  // namespace

std::vector<std::string> stream_encoder_args(const std::filesystem::path& stream,
                                             std::optional<std::string_view> length) {
  std::vector<std::string> args = {"-nostdin", "-y",    "-v",  "error", "-f", "f32le",
                                   "-ar",      "48000", "-ac", "2",     "-i", "pipe:0"};
  args.insert(args.end(), kAac.begin(), kAac.end());
  if (length) args.insert(args.end(), {"-t", std::string(*length)});
  args.insert(args.end(), {"-f", "mp4", media::ffmpeg_path_arg(stream)});
  return args;
}

std::vector<std::string> stream_mux_args(bool system, bool mic, const std::filesystem::path& video,
                                         const std::filesystem::path& mixed_stream,
                                         const std::filesystem::path& mic_stream,
                                         const std::filesystem::path& output) {
  // Without system sound the mixed stream is the microphone's own, encoded once for both.
  const std::filesystem::path& first = system ? mixed_stream : mic_stream;
  std::vector<std::string> args = {"-nostdin", "-y", "-v", "error"};
  for (auto& a : media::ffmpeg_input("mov", video)) args.push_back(std::move(a));
  for (auto& a : media::ffmpeg_input("mov", first)) args.push_back(std::move(a));
  if (system && mic)
    for (auto& a : media::ffmpeg_input("mov", mic_stream)) args.push_back(std::move(a));
  args.insert(args.end(), {"-map", "0:v", "-map", "1:a"});
  if (mic) args.insert(args.end(), {"-map", system ? "2:a" : "1:a"});
  args.insert(args.end(), {"-c", "copy", "-movflags", "+faststart", media::ffmpeg_path_arg(output)});
  return args;
}

std::vector<std::string> raw_graph_args(std::span<const RawInput> inputs, const std::string& graph,
                                        std::string_view label) {
  std::vector<std::string> args = {"-nostdin", "-y", "-v", "error"};
  for (size_t k = 0; k < inputs.size(); ++k) {
    std::string pipe = "pipe:";
    pipe += std::to_string(3 + k);
    args.insert(args.end(), {"-f", "s16le", "-ar", std::to_string(inputs[k].sample_rate), "-ac",
                             std::to_string(inputs[k].channels), "-i", std::move(pipe)});
  }
  std::string map = "[";
  map += label;
  map += ']';
  args.insert(args.end(), {"-filter_complex", graph, "-map", std::move(map), "-c:a", "pcm_f32le", "-f",
                           "f32le", "pipe:1"});
  return args;
}

MixPlan mix_plan(std::span<const AudioSegment> system, std::span<const AudioSegment> mic,
                 const std::filesystem::path& video, const std::filesystem::path& output, double length) {
  MixPlan plan;
  const std::string t = fixed3(length);
  plan.mixed_stream = mix_stream_path(output, 0);
  if (!system.empty()) {
    plan.mixed_graph = {"-nostdin", "-y", "-v", "error"};
    wav_inputs(system, plan.mixed_graph);
    wav_inputs(mic, plan.mixed_graph);
    plan.mixed_graph.insert(plan.mixed_graph.end(),
                            {"-filter_complex", mixed_stream_graph(system, mic), "-map", "[aout]", "-c:a",
                             "pcm_f32le", "-t", t, "-f", "f32le", "pipe:1"});
    plan.mixed_encoder = stream_encoder_args(plan.mixed_stream, t);
  }
  if (!mic.empty()) {
    plan.mic_stream = mix_stream_path(output, 1);
    plan.mic_encoder = {"-nostdin", "-y", "-v", "error"};
    wav_inputs(mic, plan.mic_encoder);
    plan.mic_encoder.insert(plan.mic_encoder.end(),
                            {"-filter_complex", mic_stream_graph(mic), "-map", "[m2]"});
    plan.mic_encoder.insert(plan.mic_encoder.end(), kAac.begin(), kAac.end());
    plan.mic_encoder.insert(plan.mic_encoder.end(),
                            {"-t", t, "-f", "mp4", media::ffmpeg_path_arg(plan.mic_stream)});
  }
  plan.mux =
      stream_mux_args(!system.empty(), !mic.empty(), video, plan.mixed_stream, plan.mic_stream, output);
  return plan;
}

std::filesystem::path mix_stream_path(const std::filesystem::path& output, int n) {
  std::filesystem::path p = output;
  p += ".a" + std::to_string(n) + ".m4a";
  return p;
}

std::filesystem::path live_stream_path(const std::filesystem::path& output, int n) {
  std::filesystem::path p = output;
  p += ".live" + std::to_string(n) + ".m4a";
  return p;
}

}  // namespace morvix::audio
