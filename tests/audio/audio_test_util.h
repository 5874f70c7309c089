// Temporary folders and small WAV helpers shared by the sound tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "morvix/audio.h"
#include "morvix/common.h"

namespace morvix::testing {

// Gives each test its own folder by process, suite, test and `name`. Call it only while a test
// runs: outside one, current_test_info() is null.
inline std::filesystem::path fresh_dir(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::temp_directory_path() /
             ("morvix-audio-" + std::to_string(::getpid())) / (std::string(info->test_suite_name()) + "." +
                                                               info->name() + "." + name);
  // Clears what an earlier run of the same test in this process left behind.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The caller must make sure that at + 4 lies within `b`. The bytes are taken in the host's order,
// which matches WAV fields on little-endian machines.
inline uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

inline uint16_t le16(const std::string& b, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

// Writes a WAV of interleaved 16-bit samples through our own writer.
inline void write_pcm_wav(const std::filesystem::path& path, uint32_t rate, uint16_t channels,
                          const std::vector<int16_t>& samples) {
  auto wav = audio::create_wav(path, rate, channels);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(wav) << wav.error().full();
  std::vector<uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  ASSERT_TRUE(audio::append_samples(*wav, bytes));
  ASSERT_TRUE(audio::finalize_wav(std::move(*wav)));
}

}  // namespace morvix::testing
