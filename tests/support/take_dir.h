// Small takes made with lavfi for the export tests, and the probes that read the results back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/process.h"
#include "morvix/timeline/events.h"
#include "run_tool.h"
#include "temp_dir.h"

namespace morvix::testing {

class TakeDir : public ::testing::Test {
 protected:
  static std::string run_ok(std::vector<std::string> argv) {
    auto r = ::morvix::testing::run_piped(std::move(argv));
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().full());
    return r ? r->out : std::string();
  }

  // `frames` frames of `video` (a lavfi source such as "testsrc2=s=320x240:r=60") and `audio` sine streams.
  std::filesystem::path make_video(const std::string& name, const std::string& video, int frames,
                                   int audio = 0) {
    const auto out = dir_ / name;
    std::vector<std::string> argv = {kFfmpeg, "-hide_banner", "-loglevel", "error", "-y",
                                     "-f",    "lavfi",        "-i",        video};
    for (int i = 0; i < audio; ++i)
      argv.insert(argv.end(),
                  {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(440 + 220 * i) + ":d=10"});
    argv.insert(argv.end(), {"-map", "0:v"});
    for (int i = 0; i < audio; ++i) argv.insert(argv.end(), {"-map", std::to_string(i + 1) + ":a"});
    argv.insert(argv.end(), {"-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast",
                             "-pix_fmt", "yuv420p"});
    if (audio) argv.insert(argv.end(), {"-c:a", "aac", "-shortest"});
    argv.push_back(out.string());
    run_ok(argv);
    return out;
  }

  std::filesystem::path write_events(const timeline::EventsDoc& doc,
                                     const std::string& name = "capture.events.json") {
    const auto p = dir_ / name;
    EXPECT_TRUE(write_file_atomic(p, timeline::write_events_doc(doc)));
    return p;
  }

  static timeline::EventsDoc doc_of(uint32_t w, uint32_t h) {
    timeline::EventsDoc d;
    d.frame = {w, h};
    d.window = {0, 0, w, h};
    return d;
  }

  static uint64_t count_frames(const std::filesystem::path& media) {
    const std::string out =
        run_ok({kFfprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                "stream=nb_read_frames", "-of", "csv=p=0", media.string()});
    return std::stoull(std::string(trim_unicode(out)));
  }

  static uint64_t count_audio(const std::filesystem::path& media) {
    const std::string out = run_ok({kFfprobe, "-v", "error", "-select_streams", "a", "-show_entries",
                                    "stream=index", "-of", "csv=p=0", media.string()});
    return split_lines(out).size();
  }

  static double audio_duration(const std::filesystem::path& media) {
    const std::string out = run_ok({kFfprobe, "-v", "error", "-select_streams", "a:0", "-show_entries",
                                    "stream=duration", "-of", "csv=p=0", media.string()});
    return std::stod(std::string(trim_unicode(out)));
  }

  // The `entries` of the streams `select` picks, as ffprobe prints them without keys.
  static std::string probe(const std::filesystem::path& media, const std::string& select,
                           const std::string& entries) {
    return std::string(trim_unicode(run_ok({kFfprobe, "-v", "error", "-select_streams", select,
                                            "-show_entries", entries, "-of", "csv=p=0", media.string()})));
  }

  // Frame n of the video as RGB bytes.
  static std::string rgb_frame(const std::filesystem::path& media, int n) {
    return run_ok({kFfmpeg, "-v", "error", "-i", media.string(), "-vf",
                   "select=eq(n\\," + std::to_string(n) + ")", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                   "rgb24", "-"});
  }

  morvix::testing::TempDir tmp_{"export"};
  // Laid out as a take of a data folder at tmp_, for the commands that follow only takes there.
  const std::filesystem::path dir_ = [this] {
    const auto d = tmp_.path() / "MorvixApp" / "projects" / "1";
    std::filesystem::create_directories(d);
    return d;
  }();
};

}  // namespace morvix::testing
