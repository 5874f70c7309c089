/*
 * Builds an output under a hidden name beside its target and renames it into place in commit();
 * the destructor deletes the partial file unless that rename succeeded.
 */
#include "morvix/media/partial_file.h"

#include <system_error>

namespace morvix::media {

std::filesystem::path partial_path(const std::filesystem::path& target) {
  // "/a/clip.mp4" becomes "/a/.clip.part.mp4": the extension stays last because ffmpeg picks an
  // output's format from it.
  std::filesystem::path name = "." + target.stem().string() + ".part";
  name += target.extension();
  return target.parent_path() / name;
}

PartialFile::PartialFile(std::filesystem::path target)
    : temp_(partial_path(target)), target_(std::move(target)) {}

PartialFile::PartialFile(std::filesystem::path temp, std::filesystem::path target)
    : temp_(std::move(temp)), target_(std::move(target)) {}

PartialFile::~PartialFile() {
  if (committed_) return;
  std::error_code ec;
  std::filesystem::remove(temp_, ec);
}

Status PartialFile::commit() {
  std::error_code ec;
  std::filesystem::rename(temp_, target_, ec);
  if (ec) {
    // Saved first, since remove() overwrites ec.
    const int err = ec.value();
    std::filesystem::remove(temp_, ec);
    return fail(Error::from_errno(err));
  }
  committed_ = true;
  return {};
}

}  // namespace morvix::media
