// The rebuild of takes that an earlier run left unfinished (a fragmented capture.rec.mp4 without
// capture.mp4), once per process start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "commands/app.h"

namespace morvix::commands {

inline constexpr std::string_view kRecoveryDone = "recovery-done";

// One pass over `projects`: the number of takes rebuilt. `skip` names folders to leave alone.
uint64_t recover_projects(const std::filesystem::path& ffmpeg, const std::filesystem::path& projects,
                          const std::function<bool(const std::filesystem::path&)>& skip);

// The recovery thread's body: one pass, `recovery-done` when it rebuilt anything. Folders of a
// take that records now, and folders named at or after this process's start, are not touched.
void recover_interrupted(AppHandle app);

// Wall-clock seconds at which this process started.
int64_t process_start_seconds();

}  // namespace morvix::commands
