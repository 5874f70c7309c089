// Exports through the real command table and a small take to export: what the transport and the
// ffmpeg suites share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvix/json/reader.h"
#include "morvix/timeline/events.h"
#include "scoped_env.h"
#include "take_dir.h"
#include "test_transport.h"

namespace morvix::commands::testing {

// A take folder with capture.mp4 from lavfi and an events document whose last sample lies at
// `seconds`, so the renderer plays exactly that long (plus its half second).
class ExportTake : public morvix::testing::TakeDir {
 protected:
  ScopedEnv appdata_{"LOCALAPPDATA", tmp_.path().string()};

  std::filesystem::path make_take(const std::string& video, int frames, int audio, double last_sample,
                                  uint32_t w, uint32_t h) {
    const auto src = make_video("capture.mp4", video, frames, audio);
    timeline::EventsDoc doc = doc_of(w, h);
    // Kept still and out of the way, so only the take and the cues change the picture.
    doc.samples = {{0.0, 2, 2}, {last_sample, 2, 2}};
    write_events(doc);
    return src;
  }

  // Calls `export` and waits for its job; gives the answer and the render-done payloads.
  std::pair<Answer, std::vector<Json>> run_export(TestTransport& t, const Json& args) {
    const size_t before = t.events().size();
    Answer a = t.invoke("export", args);
    EXPECT_TRUE(t.app()->wait_jobs_idle(120'000));
    std::vector<Json> done;
    const auto events = t.events();
    for (size_t i = before; i < events.size(); ++i) {
      if (events[i].name != "render-done") continue;
      auto v = json::parse_value(events[i].payload);
      EXPECT_TRUE(v) << events[i].payload;
      if (v) done.push_back(std::move(*v));
    }
    return {a, done};
  }
};

}  // namespace morvix::commands::testing
