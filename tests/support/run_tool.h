// Running a command line in a test.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "morvix/process.h"

namespace morvix::testing {

// Runs `argv` to its end with standard output and standard error both read.
inline Result<process::Output> run_piped(std::vector<std::string> argv) {
  process::SpawnOptions o;
  o.argv = std::move(argv);
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  return process::run(o);
}

}  // namespace morvix::testing
