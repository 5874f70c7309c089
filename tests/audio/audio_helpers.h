// Small WAV helpers shared by the sound tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "morvix/audio.h"
#include "morvix/common/env.h"
#include "morvix/common/files.h"
#include "morvix/process.h"
#include "run_tool.h"
#include "temp_dir.h"

namespace morvix::testing {

inline std::string ffmpeg() { return env_var("MORVIX_FFMPEG").value_or("ffmpeg"); }

// Runs a tool to its end with both outputs read; a tool that cannot start fails the test.
inline process::Output run_tool(std::vector<std::string> argv) {
  auto r = run_piped(std::move(argv));
  EXPECT_TRUE(r) << r.error().full();
  return r ? *r : process::Output{};
}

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
  ASSERT_TRUE(wav) << wav.error().full();
  std::vector<uint8_t> bytes(samples.size() * 2);
  if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  ASSERT_TRUE(audio::append_samples(*wav, bytes));
  ASSERT_TRUE(audio::finalize_wav(std::move(*wav)));
}

// A sine of `seconds` at `hz` through our own WAV writer.
inline void sine_wav(const std::filesystem::path& path, double seconds, double hz, uint32_t rate = 48000,
                     uint16_t channels = 2, double amplitude = 8000) {
  std::vector<int16_t> s;
  const auto frames = static_cast<size_t>(seconds * rate);
  for (size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    for (uint16_t c = 0; c < channels; ++c) s.push_back(v);
  }
  write_pcm_wav(path, rate, channels, s);
}

// The first channel of a 16-bit WAV written by us (44-byte header).
inline std::vector<double> first_channel(const std::filesystem::path& path, uint16_t channels) {
  const std::string b = *read_file(path);
  std::vector<double> out;
  for (size_t at = 44; at + 2 * channels <= b.size(); at += 2 * channels) {
    int16_t v;
    std::memcpy(&v, b.data() + at, 2);
    out.push_back(v / 32768.0);
  }
  return out;
}

// Power of one frequency in a signal (Goertzel), normalised by its length.
inline double tone_power(const std::vector<double>& x, double hz, double rate) {
  const double w = 2 * M_PI * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double p = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return x.empty() ? 0 : p / (static_cast<double>(x.size()) * static_cast<double>(x.size()));
}

}  // namespace morvix::testing
