// Camera metadata: the file form and the camera clock.
#include "morvix/timeline/camera_meta.h"

#include "morvix/common/files.h"
#include "morvix/json/records.h"
#include "morvix/timeline/doc_records.h"

namespace morvix::timeline {

std::string camera_meta_text(const CameraMeta& meta) { return json::to_text(meta, json::Layout::pretty); }

Status CameraMeta::save(const std::filesystem::path& path) const {
  auto st = write_file_atomic(path, camera_meta_text(*this));
  if (!st) {
    // The cause is the system's error itself, not the steps of the atomic write around it.
    const Error* e = &st.error();
    while (e->cause() != nullptr) e = e->cause();
    return fail(std::string(kWriteCameraMetaFailed) + path.string(), Error(e->message()));
  }
  return {};
}

Result<CameraMeta> CameraMeta::load(const std::filesystem::path& path) {
  const auto bytes = MORVIX_TRY_CTX(read_file(path), std::string(kReadCameraMetaFailed) + path.string());
  return json::read_text<CameraMeta>(bytes);
}

double CameraMeta::cam_time(double t) const {
  double wall = t;
  for (const auto& [at, length] : pauses) {
    if (at > t) break;
    wall += length;
  }
  return wall - offset;
}

}  // namespace morvix::timeline
