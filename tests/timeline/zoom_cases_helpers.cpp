#include "zoom_cases_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "morvix/json/writer.h"
#include "morvix/timeline/zoom.h"

namespace morvix::timeline::testing_zoom {
namespace {

struct Case {
  std::string name;
  uint32_t width, height;
  std::optional<std::vector<ClickEvent>> clicks;  // absent: the keyframes are given directly
  std::vector<Keyframe> keyframes;
};

ClickEvent press(double t, int x, int y, const char* button = "left") { return {t, x, y, button, true}; }
ClickEvent release(double t, int x, int y, const char* button = "left") { return {t, x, y, button, false}; }

std::vector<Case> cases() {
  std::vector<Case> out = {
      {"no_presses", 1920, 1080, std::vector<ClickEvent>{release(1.0, 10, 10)}, {}},
      {"one_press", 1920, 1080, std::vector<ClickEvent>{press(1.0, 100, 100), release(1.1, 100, 100)}, {}},
      {"three_presses_large_zoom",
       1920,
       1080,
       std::vector<ClickEvent>{press(1.0, 800, 500), press(2.0, 850, 520, "right"), press(3.2, 820, 560)},
       {}},
      {"groups_pushed_back",
       1920,
       1080,
       std::vector<ClickEvent>{press(1.0, 100, 100), press(1.5, 600, 100)},
       {}},
      {"early_press_odd_frame", 1919, 1079, std::vector<ClickEvent>{press(0.01, 1900, 1070)}, {}},
      {"keyframes_closer_than_min_span",
       640,
       480,
       std::nullopt,
       {{1.0, 0, 0, 1}, {1.0 + std::ldexp(1.0, -21), 100, 50, 2}, {3.0, 320, 240, 1}}},
  };
  for (Case& c : out) {
    if (!c.clicks) continue;
    EventsDoc doc;
    doc.frame = {c.width, c.height};
    doc.clicks = *c.clicks;
    c.keyframes = CameraTrack::from_clicks(doc).keyframes;
  }
  return out;
}

// Probe times: around the track, at every keyframe and at quarters of every transition.
std::vector<double> probe_times(const std::vector<Keyframe>& kf) {
  std::vector<double> ts = {kf.front().t - 1.0, kf.front().t};
  for (size_t i = 0; i + 1 < kf.size(); ++i) {
    const double a = kf[i].t, b = kf[i + 1].t;
    for (double q : {0.25, 0.5, 0.75}) ts.push_back(a + (b - a) * q);
    ts.push_back(b);
  }
  ts.push_back(kf.back().t + 1.0);
  return ts;
}

// The house float form, so the file reads like the documents the core writes.
std::string num(double v) { return json::format_f64(v); }

std::string row(std::initializer_list<double> vs) {
  std::string s = "[";
  for (double v : vs) s += (s.size() > 1 ? ", " : "") + num(v);
  return s + "]";
}

CameraTrack track_of(uint32_t w, uint32_t h, std::vector<Keyframe> kf) { return {std::move(kf), {}, w, h}; }

}  // namespace

std::string fixture_text() {
  std::string s =
      "{\n  \"about\": \"Zoom-track cases written by the C++ tests from CameraTrack::from_clicks and ";
  s += "CameraTrack::eval; each probe is [t, cx, cy, zoom]. Eased e = 4*p*p*p for p < 0.5, else ";
  s += "1 - q*q*q/2 with q = 2 - 2*p; values blend as a + (b - a)*e.\",\n  \"cases\": [\n";
  const std::vector<Case> all = cases();
  for (size_t n = 0; n < all.size(); ++n) {
    const Case& c = all[n];
    s += "    {\n      \"name\": \"" + c.name + "\",\n";
    s += "      \"width\": " + std::to_string(c.width) + ",\n      \"height\": " + std::to_string(c.height) +
         ",\n";
    s += "      \"clicks\": ";
    if (!c.clicks) {
      s += "null";
    } else {
      s += "[";
      for (size_t i = 0; i < c.clicks->size(); ++i) {
        const ClickEvent& e = (*c.clicks)[i];
        s += (i ? ", " : "") + std::string("[") + num(e.t) + ", " + std::to_string(e.x) + ", " +
             std::to_string(e.y) + ", \"" + e.button + "\", " + (e.down ? "true" : "false") + "]";
      }
      s += "]";
    }
    s += ",\n      \"keyframes\": [\n";
    for (size_t i = 0; i < c.keyframes.size(); ++i) {
      const Keyframe& k = c.keyframes[i];
      s += "        " + row({k.t, k.cx, k.cy, k.zoom}) + (i + 1 < c.keyframes.size() ? ",\n" : "\n");
    }
    s += "      ],\n      \"probes\": [\n";
    const CameraTrack track = track_of(c.width, c.height, c.keyframes);
    const std::vector<double> ts = probe_times(c.keyframes);
    for (size_t i = 0; i < ts.size(); ++i) {
      const Focus f = track.eval(ts[i]);
      s += "        " + row({ts[i], f.cx, f.cy, f.zoom}) + (i + 1 < ts.size() ? ",\n" : "\n");
    }
    s += "      ]\n    }" + std::string(n + 1 < all.size() ? ",\n" : "\n");
  }
  return s + "  ]\n}\n";
}

void write_fixture(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void check_fixture(const std::string& text) {
  const auto doc = nlohmann::json::parse(text);
  ASSERT_FALSE(doc.at("cases").empty());
  for (const auto& c : doc.at("cases")) {
    const std::string name = c.at("name").get<std::string>();
    const auto w = c.at("width").get<uint32_t>();
    const auto h = c.at("height").get<uint32_t>();
    std::vector<Keyframe> kf;
    for (const auto& k : c.at("keyframes")) {
      kf.push_back({k[0].get<double>(), k[1].get<double>(), k[2].get<double>(), k[3].get<double>()});
    }
    if (!c.at("clicks").is_null()) {
      EventsDoc events;
      events.frame = {w, h};
      for (const auto& e : c.at("clicks")) {
        events.clicks.push_back({e[0].get<double>(), e[1].get<int32_t>(), e[2].get<int32_t>(),
                                 e[3].get<std::string>(), e[4].get<bool>()});
      }
      EXPECT_EQ(CameraTrack::from_clicks(events).keyframes, kf) << name;
    }
    const CameraTrack track = track_of(w, h, kf);
    for (const auto& p : c.at("probes")) {
      const double t = p[0].get<double>();
      EXPECT_EQ(track.eval(t), (Focus{p[1].get<double>(), p[2].get<double>(), p[3].get<double>()}))
          << name << " at t " << t;
    }
  }
}

}  // namespace morvix::timeline::testing_zoom
