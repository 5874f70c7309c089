// Running a command line in a test.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "morvix/process.h"

namespace morvix::testing {

inline const std::string kFfmpeg = "/usr/bin/ffmpeg";
inline const std::string kFfprobe = "/usr/bin/ffprobe";
// The command-line front of the core.
inline const std::string kInvokeTool = std::string(MORVIX_BINARY_DIR) + "/tools/morvix-invoke";

// Runs `argv` to its end with standard output and standard error both read.
inline Result<process::Output> run_piped(std::vector<std::string> argv) {
  process::SpawnOptions o;
  o.argv = std::move(argv);
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  return process::run(o);
}

}  // namespace morvix::testing
