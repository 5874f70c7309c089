// What a page can make the core read in one call. Both lie far above any call the pages make
// (the proxy and the camera are streamed through the scheme), and both keep a runaway page from
// holding the UI thread and the memory with a single request.
#pragma once

#include <cstdint>

namespace morvix::commands {

// The body of one bridge call: arguments as JSON (the largest, a long take's edits, is a few KiB).
inline constexpr uint64_t kMaxCallBodyBytes = uint64_t{16} << 20;
// One file read whole by `read_file_bytes`.
inline constexpr uint64_t kMaxReadFileBytes = uint64_t{64} << 20;

}  // namespace morvix::commands
