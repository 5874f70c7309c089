// Reading the camera video's frame rate, size and duration from ffmpeg's description of it.
#include "morvix/media/probe.h"

#include "morvix/camera.h"

namespace morvix::camera {

ProbeInfo parse_camera_probe(std::string_view ffmpeg_text) {
  const media::Description d = media::parse_description(ffmpeg_text);
  ProbeInfo info;
  info.duration = d.duration;
  // The first line with a size is the camera's stream; a rate stated before it still counts.
  for (const media::VideoLine& v : d.video) {
    if (v.fps) info.fps = *v.fps;
    if (v.loose_size) {
      info.size = v.loose_size;
      break;
    }
  }
  return info;
}

}  // namespace morvix::camera
