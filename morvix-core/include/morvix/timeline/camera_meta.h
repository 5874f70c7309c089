// Camera metadata of a take (capture.camera.json) and the mapping from source time to the time of
// the camera video, which runs on its own clock and keeps running through pauses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "morvix/error.h"

namespace morvix::timeline {

struct CameraMeta {
  uint32_t width = 0;
  uint32_t height = 0;
  double fps = 0.0;
  // Screen-clock second of the camera video's first frame; negative when the camera started first.
  double offset = 0.0;
  // [source time of the pause, its length in seconds], ascending.
  std::vector<std::pair<double, double>> pauses;

  // Writes the pretty form through a temporary file and a rename. Error: "写摄像头元信息失败：{path}"
  // with the system's error as its cause.
  Status save(const std::filesystem::path& path) const;
  // Error: "读取摄像头元信息失败：{path}" with the read error as cause, or the reader's message
  // (with its position) when the file is not a valid document.
  static Result<CameraMeta> load(const std::filesystem::path& path);
  // Camera-video seconds of source time t: t plus every pause at or before t, minus offset.
  double cam_time(double t) const;

  bool operator==(const CameraMeta&) const = default;
};

// The file form of save(), exposed for the tests and the preview.
std::string camera_meta_text(const CameraMeta& meta);

inline constexpr std::string_view kWriteCameraMetaFailed = "写摄像头元信息失败：";
inline constexpr std::string_view kReadCameraMetaFailed = "读取摄像头元信息失败：";

}  // namespace morvix::timeline
