// The lossless canvas-size file a GIF's two palette passes once started from: I420 pictures of
// W x H at 15 a second, kept at quantiser 0 with the export's colour description. The GIF tests
// and the export bench hold the GIF the export makes against the GIF made of this file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morvix/media/ffmpeg_args.h"

namespace morvix::testing {

// The ffmpeg command that keeps the raw I420 pictures in `yuv` as `out`. setsar in the graph, not
// sar= in -x264-params: ffmpeg would reconfigure libx264 at every frame and keep only the first
// exactly.
inline std::vector<std::string> lossless_canvas_argv(const std::string& ffmpeg, const std::string& yuv,
                                                     uint32_t W, uint32_t H, const std::string& out) {
  std::vector<std::string> argv = {
      ffmpeg,       "-v",       "error",    "-y",          "-f",
      "rawvideo",   "-pix_fmt", "yuv420p",  "-video_size", std::to_string(W) + "x" + std::to_string(H),
      "-framerate", "15",       "-i",       yuv,           "-vf",
      "setsar=1",   "-c:v",     "libx264",  "-preset",     "ultrafast",
      "-qp",        "0",        "-pix_fmt", "yuv420p"};
  argv.insert(argv.end(), media::colour_tag_args().begin(), media::colour_tag_args().end());
  argv.push_back(out);
  return argv;
}

}  // namespace morvix::testing
