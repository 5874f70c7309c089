// The camera recorder: a second ffmpeg that records the chosen camera into its own fragmented MP4
// beside the screen video, and the list of cameras the pages offer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvix/common/clock.h"
#include "morvix/error.h"

// Declared ahead in its own module's namespace: the runner's class, defined in morvix/process.h.
namespace morvix::process {
class Child;
}

namespace morvix::camera {

namespace camera_msg {
inline constexpr std::string_view kSpawnFailed = "启动摄像头失败（设备 {}）";
inline constexpr std::string_view kNotListed = "设备不在摄像头列表中";
inline constexpr std::string_view kSegmentMissing = "摄像头分片文件不存在：{}";
inline constexpr std::string_view kNothingRecorded = "摄像头没有录到内容（设备被占用或已拔出）";
inline constexpr std::string_view kRemuxFailed = "摄像头重封装失败：{}";
inline constexpr std::string_view kProbeFailed = "探测摄像头规格失败";
inline constexpr std::string_view kNoSize = "解析摄像头尺寸失败：{}";
inline constexpr std::string_view kNoDuration = "解析摄像头时长失败：{}";
}  // namespace camera_msg

// A segment smaller than this holds no picture (the device was busy or went away).
inline constexpr uint64_t kMinSegmentBytes = 4096;

// ---- devices ----

// A camera as the pages name it and the ffmpeg input arguments that record it.
struct CameraDevice {
  std::string name;
  std::vector<std::string> input_args;
};

inline constexpr const char* kDefaultSysfsRoot = "/sys/class/video4linux";
// When this variable is set, a synthetic camera joins the list (machines under test have none).
inline constexpr const char* kTestCameraEnv = "MORVIX_TEST_CAMERA";
inline constexpr std::string_view kTestCameraName = "Morvix Test Camera";

// V4L2 capture devices under `sysfs_root`: nodes video<N> whose `index` is 0, in node order,
// named by their `name` file; duplicate names stay.
std::vector<CameraDevice> list_v4l2_devices(const std::filesystem::path& sysfs_root);
// The synthetic test camera (a lavfi test pattern played at its own rate).
CameraDevice test_camera_device();
// Every camera of this machine: the V4L2 devices, then the test camera when its variable is set.
std::vector<CameraDevice> list_devices(const std::filesystem::path& sysfs_root = kDefaultSysfsRoot);

// The names of list_devices(), possibly empty; never fails. The ffmpeg path is not needed by the
// V4L2 back end, which reads the list from sysfs.
std::vector<std::string> list_cameras(const std::filesystem::path& ffmpeg);

// The video device names in ffmpeg's DirectShow device listing ("-list_devices true"), in order,
// duplicates kept, alternative names ("@…") left out.
std::vector<std::string> parse_dshow_device_list(std::string_view ffmpeg_text);

// ---- recording ----

// The ffmpeg arguments after the program name for a device's input arguments. Pure.
std::vector<std::string> recorder_argv(const std::vector<std::string>& input_args,
                                       const std::filesystem::path& segment);

// The running camera process of one take. Discarding it kills a process that still runs.
class CameraRecorder {
 public:
  CameraRecorder();
  CameraRecorder(std::unique_ptr<process::Child> child, std::filesystem::path segment, int64_t spawn_time);
  CameraRecorder(CameraRecorder&&) noexcept;
  CameraRecorder& operator=(CameraRecorder&&) noexcept;
  ~CameraRecorder();

  const std::filesystem::path& segment() const { return segment_; }
  // Performance-counter value read right after the process started.
  int64_t spawn_time() const { return spawn_time_; }
  process::Child* child() { return child_.get(); }
  int pid() const;

 private:
  void release();
  std::unique_ptr<process::Child> child_;
  std::filesystem::path segment_;
  int64_t spawn_time_ = 0;
};

// Starts recording the camera named `device_name` into `segment`. Only a name that the device
// list holds is accepted; its own input arguments are used, never the name itself.
Result<CameraRecorder> spawn_recorder(const std::filesystem::path& ffmpeg, std::string_view device_name,
                                      const std::filesystem::path& segment);
Result<CameraRecorder> spawn_recorder(const std::filesystem::path& ffmpeg, std::string_view device_name,
                                      const std::filesystem::path& segment,
                                      const std::vector<CameraDevice>& devices);

// What finish_recording measured in the camera video.
struct CameraSpec {
  double fps = 30.0;
  uint32_t width = 0;
  uint32_t height = 0;
  double duration = 0.0;
};

// What the probe text says: fps (30 unless a usable value was found), size and duration if found.
struct ProbeInfo {
  double fps = 30.0;
  std::optional<std::pair<uint32_t, uint32_t>> size;
  std::optional<double> duration;
};
ProbeInfo parse_camera_probe(std::string_view ffmpeg_text);

// Remuxes the segment into `camera_video`, deletes the segment and measures the result.
Result<CameraSpec> finish_recording(const std::filesystem::path& ffmpeg, const std::filesystem::path& segment,
                                    const std::filesystem::path& camera_video);

// Asks the camera ffmpeg to quit ("q"), looks 40 times 100 ms apart, then kills it. Gives the
// segment path and the stop time, read before anything was sent. Never fails.
std::pair<std::filesystem::path, int64_t> stop_child_gracefully(CameraRecorder& recorder,
                                                                Clock& clock = RealClock::instance());

}  // namespace morvix::camera
