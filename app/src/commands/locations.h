// Where the program keeps its data and where ffmpeg is. Paths only: nothing is created, nothing
// is started, nothing is cached (each call reads the environment afresh), any thread may call.
#pragma once

#include <filesystem>

#include "commands/app.h"

namespace morvix::commands {

// The answer of a command whose source video is missing.
inline constexpr const char* kSourceMissing = "源文件不存在";

// `MorvixApp` inside LOCALAPPDATA when that is set (used unchanged, even empty), else inside
// $XDG_DATA_HOME, else inside ~/.local/share, else inside the current folder.
std::filesystem::path data_dir();
// `projects` inside the data folder: one folder per take.
std::filesystem::path projects_dir();
// MORVIX_FFMPEG when set (unchanged, untested); else `ffmpeg` in the resource folder, in its
// `resources` folder, beside the executable (any existing entry counts); else the absolute path
// of the first `ffmpeg` program on PATH; else the bare name "ffmpeg".
std::filesystem::path resolve_ffmpeg(App& app);
// The same, for callers without an application handle (no resource folder then).
std::filesystem::path resolve_ffmpeg();

}  // namespace morvix::commands
