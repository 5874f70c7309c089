// A file that another step (ffmpeg, the recogniser) makes under a temporary name in the same
// folder, renamed over its real name only once that step succeeded: a failure or a crash never
// costs the file that was there. Bytes held in memory go through write_file_atomic instead.
#pragma once

#include <filesystem>

#include "morvix/error.h"

namespace morvix::media {

// ".{stem}.part{ext}" beside `target`: the same folder (so the rename is atomic), the same
// extension (ffmpeg picks the container by it), hidden so that no listing takes it for a take's file.
std::filesystem::path partial_path(const std::filesystem::path& target);

class PartialFile {
 public:
  // Made at partial_path(target), or at `temp` where the maker picks the name itself.
  explicit PartialFile(std::filesystem::path target);
  PartialFile(std::filesystem::path temp, std::filesystem::path target);
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~PartialFile();

  // Where the step writes.
  const std::filesystem::path& path() const { return temp_; }
  // Renames the temporary file over the target. On failure the temporary file is removed, the
  // target stays as it was, and the error is the system's.
  Status commit();

 private:
  std::filesystem::path temp_;
  std::filesystem::path target_;
  bool committed_ = false;
};

}  // namespace morvix::media
