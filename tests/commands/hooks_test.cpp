#include "commands/hooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "commands/recording_state.h"
#include "scoped_env.h"

namespace morvix::commands {
namespace {

using commands::testing::ScopedEnv;

// Records every window operation and event in order, so each hook's effect shows as one list.
class FakeApp : public commands::App {
 public:
  bool main_exists = true;
  Result<bool> main_visible = true;
  bool native_ok = true;
  std::vector<std::string> log;

  AppState& state() override { return state_; }
  void emit_event(std::string_view name, std::string_view payload) override {
    log.push_back("event " + std::string(name) + " " + std::string(payload));
  }
  bool has_window(std::string_view label) override { return label == "main" && main_exists; }
  Status show(std::string_view l) override { return op("show", l); }
  Status unminimise(std::string_view l) override { return op("unminimise", l); }
  Status focus(std::string_view l) override { return op("focus", l); }
  Result<bool> is_visible(std::string_view) override { return main_visible; }
  Result<uint64_t> native_handle(std::string_view) override {
    if (!native_ok) return fail("no handle");
    return 42;
  }
  Status exclude_from_capture(uint64_t native) override {
    log.push_back("exclude " + std::to_string(native));
    return fail("refused");  // a failure changes nothing
  }
  std::optional<std::filesystem::path> resource_dir() override { return std::nullopt; }

 private:
  Status op(const char* what, std::string_view label) {
    log.push_back(std::string(what) + " " + std::string(label));
    return fail("window operation refused");  // each failure is ignored; the next one still runs
  }
  AppState state_;
};

std::promise<void>* g_recovered = nullptr;
void record_recovery(AppHandle app) {
  commands::emit(*app, "recovery-ran", nullptr);
  g_recovered->set_value();
}

TEST(SetupHook, CaptureExclusionFollowsBothVariablesPresentOrNot) {
  const std::optional<std::string> values[] = {std::nullopt, "", "1"};
  for (const auto& no_exclude : values) {
    for (const auto& no_capture : values) {
      ScopedEnv a("MORVIX_NO_EXCLUDE", no_exclude);
      ScopedEnv b("MORVIX_NO_CAPTURE_EXCLUSION", no_capture);
      auto app = std::make_shared<FakeApp>();
      ASSERT_TRUE(on_setup(app, nullptr));
      std::vector<std::string> expected;
      if (!no_exclude && !no_capture) expected = {"exclude 42"};
      EXPECT_EQ(app->log, expected) << "NO_EXCLUDE=" << no_exclude.value_or("<unset>")
                                    << " NO_CAPTURE_EXCLUSION=" << no_capture.value_or("<unset>");
    }
  }
}

TEST(SetupHook, RecoveryStartsWithoutAMainWindowAndWithoutAHandle) {
  ScopedEnv a("MORVIX_NO_EXCLUDE", std::nullopt);
  ScopedEnv b("MORVIX_NO_CAPTURE_EXCLUSION", std::nullopt);
  for (int variant = 0; variant < 2; ++variant) {
    auto app = std::make_shared<FakeApp>();
    if (variant == 0) app->main_exists = false;
    if (variant == 1) app->native_ok = false;
    std::promise<void> ran;
    g_recovered = &ran;
    ASSERT_TRUE(on_setup(app, record_recovery));
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(app->wait_jobs_idle(10000));
    EXPECT_EQ(app->log, std::vector<std::string>{"event recovery-ran null"}) << variant;
  }
}

TEST(HotKey, StopsARecordingOrOpensTheRecordSetup) {
  struct Case {
    const char* name;
    bool recording;
    bool main_exists;
    KeyState key;
    std::vector<std::string> expected_log;
    bool expect_stop;
  };
  const Case cases[] = {
      {"press, no recording",
       false,
       true,
       KeyState::Pressed,
       {"unminimise main", "show main", "focus main", "event open-record-setup null"},
       false},
      {"press, no recording, no main window", false, false, KeyState::Pressed, {}, false},
      {"press while recording", true, true, KeyState::Pressed, {}, true},
      {"release while recording", true, true, KeyState::Released, {}, false},
      {"release, no recording", false, true, KeyState::Released, {}, false},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<FakeApp>();
    app->main_exists = c.main_exists;
    auto session = std::make_shared<RecordingSession>();
    if (c.recording) app->state().recording.with([&](auto& s) { s = session; });
    on_hotkey(app, c.key);
    EXPECT_EQ(app->log, c.expected_log) << c.name;
    EXPECT_EQ(session->stop.load(), c.expect_stop) << c.name;
    // A second press while the take is still stopping asks again and opens nothing.
    if (c.expect_stop) {
      on_hotkey(app, KeyState::Pressed);
      EXPECT_TRUE(session->stop.load());
      EXPECT_TRUE(app->log.empty()) << c.name;
    }
  }
}

TEST(WindowEvents, PickerDestroyShowsAHiddenMainWindowOnly) {
  struct Case {
    const char* name;
    std::string label;
    WindowEventKind kind;
    Result<bool> main_visible;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"picker destroyed, main hidden",
       "picker",
       WindowEventKind::Destroyed,
       false,
       {"show main", "focus main"}},
      {"picker destroyed, main visible", "picker", WindowEventKind::Destroyed, true, {}},
      {"picker destroyed, visibility unknown",
       "picker",
       WindowEventKind::Destroyed,
       std::unexpected(Error("gone")),
       {}},
      {"other window destroyed", "main", WindowEventKind::Destroyed, false, {}},
      {"other picker event", "picker", WindowEventKind::Other, false, {}},
  };
  for (const auto& c : cases) {
    FakeApp app;
    app.main_visible = c.main_visible;
    on_window_event(app, c.label, c.kind);
    EXPECT_EQ(app.log, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace morvix::commands
