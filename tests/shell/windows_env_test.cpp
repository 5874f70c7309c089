// Windows built at run time (the picker overlay's operations), the real folder dialog answered as
// its user would, and closing the main window while a take runs.
#include <algorithm>
#include <future>

#include "commands/folder_commands.h"
#include "shell/scheme.h"
#include "shell_helpers.h"

namespace morvix::shell::testing {
namespace {

using namespace std::chrono_literals;
using WindowsTest = ShellTest;

// Runs `fn` on another thread (as commands and jobs do) while the loop runs here.
template <class F>
auto off_main(Shell& shell, F fn) {
  auto fut = std::async(std::launch::async, std::move(fn));
  shell.run_until([&] { return fut.wait_for(0s) == std::future_status::ready; }, 30000);
  return fut.get();
}

TEST_F(WindowsTest, PickerWindowTakesItsBoundsStaysAboveOffTheTaskbarAndItsEndShowsMain) {
  auto app = shell->app();
  commands::App::WindowSpec spec{"picker", "index.html", "Morvix picker"};
  ASSERT_TRUE(off_main(*shell, [&] { return app->build_window(spec); }));
  EXPECT_FALSE(app->build_window(spec)) << "a label in use";
  EXPECT_FALSE(app->build_window({"other", "missing.html", ""})) << "a page that is not embedded";
  ASSERT_TRUE(off_main(*shell, [&] {
    return app->set_bounds("picker", 100, 50, 800, 600) && app->keep_above("picker", true) &&
           app->skip_taskbar("picker", true);
  }));
  ASSERT_TRUE(shell->run_until([&] { return shell->page_loaded("picker"); }, 20000));
  pump(500);
  std::string w = xid("picker");
  std::string info = run_text({"xwininfo", "-id", w});
  EXPECT_NE(info.find("Absolute upper-left X:  100"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  50"), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 800"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 600"), std::string::npos) << info;
  std::string state = xprop(w, "_NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;

  // The picker's page may call only the picker's commands.
  auto refused = shell->eval(
      "picker", "try { await morvixShell.invoke('list_projects'); return 'ran'; } catch (e) { return e; }");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "\"" + command_refused_text("picker", "list_projects") + "\"");

  // Main hidden while the picker is up; the picker's end brings it back.
  ASSERT_TRUE(off_main(*shell, [&] { return app->hide("main"); }));
  EXPECT_EQ(app->is_visible("main").value_or(true), false);
  ASSERT_TRUE(off_main(*shell, [&] { return app->close("picker"); }));
  pump(300);
  EXPECT_FALSE(app->has_window("picker"));
  EXPECT_EQ(app->is_visible("main").value_or(false), true);
  EXPECT_NE(run_text({"xwininfo", "-id", xid("main")}).find("IsViewable"), std::string::npos);
  EXPECT_FALSE(last_window_gone);
}

TEST_F(WindowsTest, FolderDialogAnswersTheChosenFolderOrNullAndTwoCanBeOpen) {
  const std::string folder = (data.root() / "exports 1").string();
  std::filesystem::create_directories(folder);
  auto app = shell->app();
  // Detached: a failed check must not wait for a dialog nobody answers.
  auto pick = [app] {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    std::thread([app, done] { done->set_value(app->pick_folder(commands::kPickFolderTitle)); }).detach();
    return done->get_future();
  };
  auto first = pick(), second = pick();
  ASSERT_TRUE(shell->run_until([&] { return shell->open_dialogs() == 2; }, 20000));
  // Both are on screen, and the main window stays usable while they are.
  auto shown = [] {
    std::string ids =
        run_text({"xdotool", "search", "--onlyvisible", "--name", std::string(commands::kPickFolderTitle)});
    // One id a line, the last one perhaps without its line end.
    return std::count(ids.begin(), ids.end(), '\n') + (!ids.empty() && ids.back() != '\n');
  };
  ASSERT_TRUE(shell->run_until([&] { return shown() == 2; }, 20000));
  EXPECT_EQ(eval("return 1 + 1"), "2");

  // Answered as their user would: one chooses the folder, the other is cancelled.
  auto answer = [&](std::optional<std::string> f) {
    auto r = app->answer_folder_dialog(f);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  };
  ASSERT_TRUE(answer(folder));
  EXPECT_EQ(shell->open_dialogs(), 1);
  ASSERT_TRUE(answer(std::nullopt));
  EXPECT_EQ(shell->open_dialogs(), 0);
  EXPECT_FALSE(answer(std::nullopt)) << "no dialog is open";
  shell->run_until(
      [&] {
        return first.wait_for(0s) == std::future_status::ready &&
               second.wait_for(0s) == std::future_status::ready;
      },
      20000);
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  auto a = first.get(), b = second.get();
  // One was chosen, the other cancelled, in whichever order the threads asked.
  EXPECT_EQ((a ? *a : std::string()) + (b ? *b : std::string()), folder);
  EXPECT_NE(a.has_value(), b.has_value());
  EXPECT_EQ(shell->open_dialogs(), 0);
}

TEST_F(WindowsTest, ClosingMainMidTakeHidesStopsAndEndsWhenTheTakeHasFinished) {
  auto session = std::make_shared<commands::RecordingSession>();
  auto app = shell->app();
  app->state().recording.with([&](auto& slot) { slot = session; });
  std::string w = xid("main");
  ASSERT_TRUE(app->close("main"));
  pump(300);
  // The take goes on finishing its files: the process waits, the window is gone from sight.
  EXPECT_TRUE(session->stop.load());
  EXPECT_EQ(app->is_visible("main").value_or(true), false);
  EXPECT_FALSE(last_window_gone);
  pump(500);
  EXPECT_FALSE(last_window_gone);
  // The recording thread empties its slot as its last step.
  app->state().recording.with([&](auto& slot) { slot.reset(); });
  EXPECT_TRUE(shell->run_until([&] { return last_window_gone; }, 5000));
}

}  // namespace
}  // namespace morvix::shell::testing
