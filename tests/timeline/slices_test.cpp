#include "morvix/timeline/slices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace morvix::timeline {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct NormalizeCase {
  std::string name;
  std::vector<EditSlice> in;
  double duration;
  std::vector<MappedSlice> want;
};
// Test names show the case name, not the bytes of the case.
inline void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }

class NormalizeSlices : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeSlices, MapsOntoOutputTime) {
  const NormalizeCase& c = GetParam();
  // Exact comparison: every expected value is reachable without rounding.
  EXPECT_EQ(normalize_slices(c.in, c.duration), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeSlices,
    ::testing::Values(
        NormalizeCase{"empty_gives_whole_source", {}, 12.5, {{0, 0, 12.5, 1}}},
        NormalizeCase{"clamped_to_source", {{-1, 5, 1}}, 3, {{0, 0, 3, 1}}},
        NormalizeCase{"under_a_millisecond_dropped", {{2.0, 2.0005, 1}, {0, 1, 1}}, 10, {{0, 0, 1, 1}}},
        NormalizeCase{"exactly_a_millisecond_kept", {{0, 0.001, 1}}, 10, {{0, 0, 0.001, 1}}},
        // 2.001 - 2.0 is a hair below 0.001 in binary.
        NormalizeCase{"difference_below_a_millisecond_dropped", {{2.0, 2.001, 1}}, 10, {{0, 0, 10, 1}}},
        NormalizeCase{"reversed_dropped_to_fallback", {{5, 3, 1}}, 10, {{0, 0, 10, 1}}},
        NormalizeCase{"outside_source_dropped_to_fallback", {{12, 14, 1}}, 10, {{0, 0, 10, 1}}},
        NormalizeCase{"speeds_clamped", {{0, 1, 0.1}, {1, 5, 10}}, 10, {{0, 0, 1, 0.25}, {4, 1, 5, 4}}},
        NormalizeCase{"unsorted", {{5, 7, 2}, {0, 2, 1}}, 10, {{0, 0, 2, 1}, {2, 5, 7, 2}}},
        NormalizeCase{"overlapping_play_in_full", {{0, 4, 1}, {2, 6, 1}}, 10, {{0, 0, 4, 1}, {4, 2, 6, 1}}},
        NormalizeCase{"equal_starts_keep_order", {{1, 3, 2}, {1, 2, 1}}, 10, {{0, 1, 3, 2}, {1, 1, 2, 1}}},
        NormalizeCase{"infinite_duration_keeps_ends", {{1, 1e9, 0.5}}, kInf, {{0, 1, 1e9, 0.5}}},
        NormalizeCase{"infinite_duration_fallback", {}, kInf, {{0, 0, kInf, 1}}},
        NormalizeCase{"nan_bound_dropped",
                      {{std::numeric_limits<double>::quiet_NaN(), 2, 1}, {0, 1, 1}},
                      10,
                      {{0, 0, 1, 1}}}),
    [](const ::testing::TestParamInfo<NormalizeCase>& info) { return info.param.name; });

TEST(SourceTimeAt, FollowsTheFrameLoopRule) {
  // Output: [0, 2) plays 0..2 at 1x, [2, 3) plays 5..7 at 2x.
  const auto slices = normalize_slices(std::vector<EditSlice>{{5, 7, 2}, {0, 2, 1}}, 10);
  struct Probe {
    double t_out;
    std::optional<double> want;
  };
  const Probe probes[] = {
      {-1.0, 0.0},  // before the first slice: its start (the offset never goes negative)
      {0.0, 0.0},
      {1.5, 1.5},
      {2.0, 5.0},
      {2.5, 6.0},
      {2.75, 6.5},
      {3.0, std::nullopt},  // the last slice ends here: the loop is over
      {100.0, std::nullopt},
  };
  for (const Probe& p : probes) EXPECT_EQ(source_time_at(slices, p.t_out), p.want) << "t_out " << p.t_out;
}

TEST(SourceTimeAt, BisectionAgreesWithTheFirstUnfinishedSlice) {
  std::vector<EditSlice> in;
  for (int i = 0; i < 300; ++i) in.push_back({i * 1.3, i * 1.3 + 0.5 + (i % 7) * 0.4, 0.25 + (i % 5) * 0.75});
  const auto slices = normalize_slices(in, 350.0);
  auto walk = [&](double t_out) -> std::optional<double> {
    for (const MappedSlice& s : slices) {
      if (t_out < s.out_start + (s.end - s.start) / s.speed)
        return s.start + std::max(t_out - s.out_start, 0.0) * s.speed;
    }
    return std::nullopt;
  };
  for (int i = -10; i < 60000; ++i)
    ASSERT_EQ(source_time_at(slices, i / 60.0), walk(i / 60.0)) << "frame " << i;
  for (const MappedSlice& s : slices) {
    EXPECT_EQ(source_time_at(slices, s.out_start), walk(s.out_start));
    EXPECT_EQ(source_time_at(slices, s.out_start + out_length(s)), walk(s.out_start + out_length(s)));
  }
}

TEST(SourceTimeAt, OverlapsAndUnboundedSource) {
  const auto overlap = normalize_slices(std::vector<EditSlice>{{0, 4, 1}, {2, 6, 1}}, 10);
  EXPECT_EQ(source_time_at(overlap, 3.5), 3.5);
  EXPECT_EQ(source_time_at(overlap, 4.0), 2.0);  // the replayed span begins
  EXPECT_EQ(source_time_at(overlap, 7.5), 5.5);
  const auto whole = normalize_slices({}, kInf);
  EXPECT_EQ(source_time_at(whole, 1e7), 1e7);
}

// The shared slice-map fixture (tests/fixtures/slice_map_cases.json): the editor page maps its
// playhead with its own code, which the page suites hold against these probes.
struct MapCase {
  std::string name;
  std::vector<EditSlice> slices;
  double duration;
};

std::string slice_map_fixture_text() {
  const MapCase cases[] = {
      {"whole_take", {{0, 8.4, 1}}, 8.4},
      {"cut_gap", {{0, 5, 1}, {10, 20, 1}}, 20},
      {"double_speed_middle", {{0, 3.2, 1}, {3.2, 9.7, 2}, {9.7, 14.03, 1}}, 14.03},
      {"mixed_speeds", {{0, 4, 0.5}, {6, 12, 1.5}, {12.5, 18.3, 3.99}}, 20},
      {"unsorted_and_clamped", {{14, 30, 2}, {1.1, 6.6, 1}, {-2, 0.7, 1}}, 15.6},
  };
  nlohmann::ordered_json doc;
  doc["about"] =
      "Slice-map cases written by the C++ tests from normalize_slices and source_time_at; each probe is "
      "[t_out, source seconds], null once every slice has ended.";
  doc["cases"] = nlohmann::ordered_json::array();
  for (const MapCase& c : cases) {
    const auto mapped = normalize_slices(c.slices, c.duration);
    std::vector<double> times = {-1.0, 0.0};
    for (const MappedSlice& m : mapped) {
      const double len = out_length(m);
      for (double f : {0.0, 0.25, 0.5, 0.999}) times.push_back(m.out_start + f * len);
      times.push_back(m.out_start + len);
    }
    times.push_back(times.back() + 3.0);
    nlohmann::ordered_json one;
    one["name"] = c.name;
    one["duration"] = c.duration;
    one["slices"] = nlohmann::ordered_json::array();
    for (const EditSlice& s : c.slices)
      one["slices"].push_back({{"start", s.start}, {"end", s.end}, {"speed", s.speed}});
    one["probes"] = nlohmann::ordered_json::array();
    for (double t : times) {
      const std::optional<double> src = source_time_at(mapped, t);
      one["probes"].push_back({t, src ? nlohmann::ordered_json(*src) : nlohmann::ordered_json(nullptr)});
    }
    doc["cases"].push_back(one);
  }
  return doc.dump(2) + "\n";
}

TEST(SliceMapFixture, MatchesTheCode) {
  const std::filesystem::path path = std::filesystem::path(MORVIX_FIXTURES) / "slice_map_cases.json";
  const std::string generated = slice_map_fixture_text();
  if (std::getenv("MORVIX_WRITE_FIXTURES")) std::ofstream(path, std::ios::binary) << generated;
  std::ifstream in(path, std::ios::binary);
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str(), generated)
      << "regenerate with MORVIX_WRITE_FIXTURES=1 test_timeline --gtest_filter=SliceMapFixture.*";
}

}  // namespace
}  // namespace morvix::timeline
