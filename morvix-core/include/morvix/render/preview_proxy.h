// The light proxy video the editor plays instead of the full-size recording (preview.mp4 beside
// capture.mp4): 1280 wide, 30 frames per second, H.264 without sound, index first.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "morvix/error.h"

namespace morvix::render {

inline constexpr const char* kStartFfmpegFailed = "启动 ffmpeg 失败：";
inline constexpr const char* kPreviewFailed = "生成预览失败：";

// True when the proxy is missing, or both exist and the proxy was last written before the source
// (times compared in 100-nanosecond units; equal keeps the proxy). A proxy whose source vanished is
// kept.
bool proxy_is_stale(const std::filesystem::path& source, const std::filesystem::path& proxy);

// The ffmpeg arguments that encode `input` into `output`. Both paths are passed as
// media::ffmpeg_path_arg gives them, so that no name can be read as a protocol or as an option.
std::vector<std::string> proxy_ffmpeg_args(const std::filesystem::path& ffmpeg,
                                           const std::filesystem::path& input,
                                           const std::filesystem::path& output);

// Encodes the proxy to a temporary name in the take folder and renames it over `proxy` on
// success; on failure the temporary file is removed and an older proxy stays as it was. When a
// proxy existed, the take folder keeps its modification time (the project library sorts by it).
// `background`: ffmpeg at nice 19 in the idle scheduling class, for a proxy made while the editor
// already plays the take and the next take may be recording.
Status make_preview_proxy(const std::filesystem::path& ffmpeg, const std::filesystem::path& source,
                          const std::filesystem::path& proxy, bool background = false);

}  // namespace morvix::render
