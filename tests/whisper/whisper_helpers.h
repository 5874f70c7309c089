// A scratch folder and executable shell scripts standing in for outside programs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "morvix/common/files.h"
#include "scripts.h"
#include "temp_dir.h"

namespace morvix::whisper::testing {

// Fixture that gives each test its own folder, with helpers to fill it and read it back.
class ScratchDir : public ::testing::Test {
 protected:
  std::filesystem::path script(const std::string& name, const std::string& body) {
    const std::filesystem::path p = dir_ / name;
    morvix::testing::write_executable(p, "#!/bin/sh\n" + body + "\n");
    return p;
  }
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    const std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string text_of(const std::filesystem::path& p) {
    // A file that cannot be read gives the same empty string as an empty one.
    auto r = read_file(p);
    return r ? *r : std::string();
  }

  // Must stay declared before dir_: members are initialised in declaration order, and dir_ takes
  // its path from here.
  morvix::testing::TempDir tmp_{"whisper"};
  const std::filesystem::path dir_ = tmp_.path();
};

}  // namespace morvix::whisper::testing
