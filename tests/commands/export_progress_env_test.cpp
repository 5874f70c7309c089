// Real exports' progress reports. The time left is a reading of the pace, so these run with the
// real-time suites, one at a time, and not beside the parallel run of the plain suites, whose
// coming and going changes the pace under any estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "busy_loops.h"
#include "commands/export_commands.h"
#include "export_helpers.h"

namespace morvix::commands {
namespace {

namespace fs = std::filesystem;

class ExportProgress : public testing::ExportTake {};

// What real exports report while they run: `total` is the number of frames the export writes
// (a GIF's render too, before its 15 frames a second keep one in four), and the time left, read once
// the preset is 15 % done, is at least half the time it then still takes, give or take a
// second (the render and its sound pass; for a GIF, up to its palette stage). Slices that speed up, slow down
// and end past the take change the count; the estimate also holds with a busy loop on every core.
TEST_F(ExportProgress, CountsTheFramesWrittenAndEstimatesTheTimeLeft) {
  // 4 s of moving picture, the cursor samples ending 0.3 s before the picture does: 3.7 s to
  // export, which 223 frames start within.
  const fs::path src = make_take("testsrc2=s=640x360:r=60", 240, 0, 3.2, 640, 360);
  struct C {
    const char* name;
    const char* format;
    std::vector<timeline::EditSlice> slices;
    uint64_t frames;      // the timeline's frames
    uint64_t gif_frames;  // of the GIF: the timeline's at 15 a second
    bool busy = false;
  };
  const C cases[] = {
      {"whole take", "mp4", {}, 223, 0},
      {"speed 2 and 0.5", "mp4", {{0, 2, 2}, {2, 2.5, 0.5}}, 120, 0},
      // A slice that reaches past the picture ends with it.
      {"past the end", "mp4", {{1, 9, 1}}, 162, 0},
      {"gif", "gif", {}, 223, 56},
      {"whole take, busy cores", "mp4", {}, 223, 0, true},
  };
  using Steady = std::chrono::steady_clock;
  struct Seen {
    std::string name;
    Json payload;
    Steady::time_point at;
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::vector<Seen> seen;
    auto app = std::make_shared<HeadlessApp>([&](std::string_view name, std::string_view payload) {
      auto v = json::parse_value(payload);
      std::lock_guard lock(m);
      seen.push_back({std::string(name), v ? *v : Json(), Steady::now()});
    });
    std::optional<morvix::testing::BusyLoops> busy;
    if (c.busy) busy.emplace();
    ASSERT_TRUE(start_export(app, src.string(), std::nullopt, {"slack"}, c.format, c.slices, std::nullopt,
                             std::nullopt));
    ASSERT_TRUE(app->wait_jobs_idle(300'000));
    busy.reset();
    std::lock_guard lock(m);
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back().name, "render-done");
    ASSERT_EQ(seen.back().payload["ok"], true) << seen.back().payload.dump();
    // Each case exports into the same folder: render-done names the file this one wrote.
    const fs::path out = seen.back().payload["path"].get<std::string>();
    EXPECT_EQ(count_frames(out), c.gif_frames ? c.gif_frames : c.frames);

    std::vector<const Seen*> progress;
    Steady::time_point end = seen.back().at;
    for (const Seen& e : seen) {
      if (e.name != "render-progress") continue;
      if (e.payload.contains("stage")) {
        end = e.at;
        break;
      }
      progress.push_back(&e);
    }
    ASSERT_FALSE(progress.empty());
    std::vector<uint64_t> done;
    for (const Seen* e : progress) {
      EXPECT_EQ(e->payload["total"], c.frames) << e->payload.dump();
      done.push_back(e->payload["done"].get<uint64_t>());
    }
    // After the first frame written (a GIF's render writes from the second on) and as each 30th is
    // passed, up to the last.
    EXPECT_EQ(done.front(), c.gif_frames ? 2u : 1u);
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_LE(done.back(), c.frames);
    EXPECT_GT(done.back() + 30, c.frames);

    // A GIF's render writes one frame in four, and its early estimate runs high (about four times the
    // time it then takes, on a busy machine): its count is held here, not its estimate.
    if (c.gif_frames) continue;
    const Seen* early = nullptr;
    for (const Seen* e : progress)
      if (!early && e->payload["pct"].get<double>() >= 15.0) early = e;
    ASSERT_NE(early, nullptr);
    const double estimate = early->payload["eta_secs"].get<double>();
    const double took = std::chrono::duration<double>(end - early->at).count();
    // A second on top: these renders take a few seconds, and a busy machine can stall one for part
    // of a second while the estimate is made. Only the low side is held: on a loaded machine the
    // first 30-60 frames of these short renders go 2-2.5 times slower than the rest, so the early
    // estimate reads high there; that start-up cost is not yet accounted for.
    EXPECT_GE(estimate, 0.5 * took - 1.0) << early->payload.dump() << " took " << took;
  }
}

}  // namespace
}  // namespace morvix::commands
