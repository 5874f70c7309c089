// Camera list: V4L2 devices from sysfs, the synthetic test camera, and the DirectShow listing
// parser for ffmpeg builds that enumerate through it.
#include <algorithm>
#include <charconv>
#include <system_error>

#include "morvix/camera.h"
#include "morvix/common/env.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"

namespace morvix::camera {

namespace {

// The rest of the name must be all digits: "video12" gives 12, while "video", "video1a" and a
// number too large for the type give nullopt.
std::optional<unsigned long> video_node_number(const std::string& name) {
  if (!name.starts_with("video") || name.size() == 5) return std::nullopt;
  unsigned long n = 0;
  const char* first = name.data() + 5;
  const char* last = name.data() + name.size();
  auto [p, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || p != last) return std::nullopt;
  return n;
}

std::optional<std::string> read_attribute(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  // Sysfs values end in a newline, which would spoil the comparison with "0" and the camera's
  // name.
  return std::string(trim_unicode(*text));
}

}  // namespace

std::vector<CameraDevice> list_v4l2_devices(const std::filesystem::path& sysfs_root) {
  std::vector<std::pair<unsigned long, std::string>> nodes;
  std::error_code ec;
  // An unreadable folder sets ec and ends the loop, leaving the nodes found so far, possibly none.
  for (std::filesystem::directory_iterator it(sysfs_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string node = it->path().filename().string();
    if (auto n = video_node_number(node)) nodes.emplace_back(*n, std::move(node));
  }
  // Sorting by number puts video2 before video10; sorted as text they would change places.
  std::sort(nodes.begin(), nodes.end());

  std::vector<CameraDevice> out;
  for (const auto& [number, node] : nodes) {
    // Each capture device has one node with index 0; its other nodes carry metadata.
    auto index = read_attribute(sysfs_root / node / "index");
    // A node without a readable index is kept; only an index other than 0 drops it.
    if (index && *index != "0") continue;
    auto name = read_attribute(sysfs_root / node / "name");
    if (!name || name->empty()) continue;
    out.push_back({utf8_lossy(*name),
                   {"-f", "v4l2", "-framerate", "30", "-video_size", "640x480", "-i", "/dev/" + node}});
  }
  return out;
}

CameraDevice test_camera_device() {
  // lavfi produces as fast as it can: -re paces it like a camera; it takes no -framerate.
  return {std::string(kTestCameraName), {"-re", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30"}};
}

std::vector<CameraDevice> list_devices(const std::filesystem::path& sysfs_root) {
  auto out = list_v4l2_devices(sysfs_root);
  // The test camera comes last, so it never moves the real ones.
  if (env_present(kTestCameraEnv)) out.push_back(test_camera_device());
  return out;
}

// The ffmpeg path is not used, since the list comes from sysfs.
std::vector<std::string> list_cameras(const std::filesystem::path& /*ffmpeg*/) {
  std::vector<std::string> names;
  for (auto& d : list_devices()) names.push_back(std::move(d.name));
  return names;
}

// The name is what stands between the first and last quote of a line marked "(video)": "USB Cam"
// (video) gives USB Cam. Names starting with @ are skipped.
std::vector<std::string> parse_dshow_device_list(std::string_view ffmpeg_text) {
  const std::string text = utf8_lossy(ffmpeg_text);
  std::vector<std::string> names;
  for (std::string_view line : split_lines(text)) {
    if (line.find("(video)") == std::string_view::npos) continue;
    const size_t first = line.find('"');
    if (first == std::string_view::npos) continue;
    const size_t last = line.rfind('"');
    // A lone quote is found by both searches, so first equals last and the line is passed over.
    if (last <= first) continue;
    std::string_view name = line.substr(first + 1, last - first - 1);
    if (name.empty() || name.starts_with('@')) continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace morvix::camera
