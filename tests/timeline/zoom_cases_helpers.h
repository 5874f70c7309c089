// The shared zoom-track fixture (tests/fixtures/zoom_track_cases.json): written from the cases
// below by the code itself, read back by the C++ tests and by the preview page's tests.
#pragma once

#include <filesystem>
#include <string>

namespace morvix::timeline::testing_zoom {

// The fixture as the current code computes it.
std::string fixture_text();
void write_fixture(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);
// Parses a fixture and checks every case's keyframes and probes against the code (gtest checks).
void check_fixture(const std::string& text);

}  // namespace morvix::timeline::testing_zoom
