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

// The picture size in ffmpeg's description of a file: the first token of a "Video:" line that
// is W "x" H in ASCII digits, each from 1 to 99999.
std::optional<std::pair<uint32_t, uint32_t>> parse_frame_size(std::string_view ffmpeg_text);
// Runs "ffmpeg -i FILE" and parses what it says; nothing when it cannot be run.
std::optional<std::pair<uint32_t, uint32_t>> probe_frame_size(const std::filesystem::path& ffmpeg,
                                                              const std::filesystem::path& video);

// One pass over `projects`: the number of takes rebuilt. `skip` names folders to leave alone.
uint64_t recover_projects(const std::filesystem::path& ffmpeg, const std::filesystem::path& projects,
                          const std::function<bool(const std::filesystem::path&)>& skip);

}  // namespace morvix::capture
