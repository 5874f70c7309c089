// The rebuild of takes that an earlier run left unfinished (a fragmented capture.rec.mp4 without
// capture.mp4).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace morvix::capture {

// One pass over `projects`: the number of takes rebuilt. `skip` names folders to leave alone.
uint64_t recover_projects(const std::filesystem::path& ffmpeg, const std::filesystem::path& projects,
                          const std::function<bool(const std::filesystem::path&)>& skip);

}  // namespace morvix::capture
