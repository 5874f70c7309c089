// A scratch folder and executable shell scripts standing in for outside programs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "morvix/common.h"

namespace morvix::whisper::testing {

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp fills in the X characters in place.
    char tmpl[] = "/tmp/morvix-whisper-XXXXXX";
    // A failure here is fatal, so the test body is skipped and dir_ stays empty.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path script(const std::string& name, const std::string& body) {
    const std::filesystem::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it can be run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    const std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string text_of(const std::filesystem::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string();
  }

  std::filesystem::path dir_;
};

}  // namespace morvix::whisper::testing
