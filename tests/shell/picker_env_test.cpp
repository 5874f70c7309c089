// The picker overlay in the real shell: its window over the monitor, the page's hit boxes and drags
// driven by the real pointer and keyboard (xdotool), and what the main page hears.
#include <nlohmann/json.hpp>

#include "commands/picker_commands.h"
#include "morvix/capture/lists.h"
#include "shell_helpers.h"
// Xlib's Status macro comes last.
#include "window_holder.h"
#undef Status

namespace morvix::shell::testing {
namespace {

using nlohmann::json;

class PickerTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    eval(
        "window.results = []; await morvixShell.listen('picker-result', e => results.push(e.payload)); "
        "return 0;");
  }

  // Opens the overlay from the main page and waits until its page has set itself up.
  void open(const std::string& mode, const std::string& monitor = "") {
    // The call waits for the still and the new window: on a loaded machine that is seconds.
    auto r = shell->eval("main",
                         "try { return await morvixShell.invoke('open_picker', {mode: '" + mode +
                             "', monitor: '" + monitor + "'}); } catch (e) { return 'error ' + e; }",
                         60000);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(*r, "null");
    ASSERT_TRUE(shell->run_until(
        [&] {
          if (!shell->page_loaded("picker")) return false;
          auto h = shell->eval("picker", "return document.getElementById('hint').textContent");
          return h && *h != "\"正在准备…\"" && *h != "\"\"";
        },
        20000))
        << "the picker page did not set itself up";
    // The still comes after the page has set itself up; these cases point at a page that has
    // drawn it (a press made before it is the page suite's case).
    ASSERT_TRUE(shell->run_until(
        [&] {
          auto l =
              shell->eval("picker", "return document.getElementById('shot').classList.contains('loaded')");
          return l && *l == "true";
        },
        20000))
        << "the picker page never drew its still";
    pump(300);  // the window manager places the window; the page takes its size
  }
  std::string picker_eval(const std::string& body) {
    auto r = shell->eval("picker", body);
    return r ? *r : "error " + r.error().message();
  }
  std::string hint() {
    return json::parse(picker_eval("return document.getElementById('hint').textContent"));
  }
  json results() { return json::parse(eval("return results")); }
  // Waits until the picker window is gone and the main page heard `count` results.
  bool closed_with(size_t count) {
    return shell->run_until([&] { return !shell->app()->has_window("picker") && results().size() == count; },
                            10000);
  }
  // The pointer through the X server, as a user's hand would move it.
  void drag(int x0, int y0, int x1, int y1) {
    xdotool({"mousemove", std::to_string(x0), std::to_string(y0)});
    pump(60);
    xdotool({"mousedown", "1"});
    pump(60);
    xdotool({"mousemove", std::to_string((x0 + x1) / 2), std::to_string((y0 + y1) / 2)});
    pump(60);
    xdotool({"mousemove", std::to_string(x1), std::to_string(y1)});
    pump(60);
    xdotool({"mouseup", "1"});
    pump(200);
  }
  // "WxH+X+Y" of a window as xwininfo sees it (inside any frame).
  std::string geometry(const std::string& id) {
    std::string out = run_text({"xwininfo", "-id", id});
    auto field = [&](const std::string& name) {
      auto at = out.find(name);
      return at == std::string::npos ? std::string("?")
                                     : std::to_string(std::stoi(out.substr(at + name.size())));
    };
    return field("Width: ") + "x" + field("Height: ") + "+" + field("Absolute upper-left X: ") + "+" +
           field("Absolute upper-left Y: ");
  }
};

TEST_F(PickerTest, CoversTheMonitorAboveEverythingAndEscapeBringsMainBack) {
  open("region", "no such monitor");
  const std::string id = xid("picker");
  EXPECT_EQ(geometry(id), "1920x1080+0+0");
  const std::string state = xprop(id, "_NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_EQ(picker_eval("return [innerWidth, innerHeight, shotScale()]"), "[1920,1080,1]");
  EXPECT_EQ(*shell->app()->is_visible("main"), false);
  auto payload = json::parse(picker_eval("return await morvixShell.invoke('picker_payload')"));
  EXPECT_EQ(payload["mode"], "region");
  EXPECT_EQ(payload["size"], json::parse("[1920,1080]"));
  EXPECT_TRUE(payload["shot"].get<std::string>().starts_with("data:image/jpeg;base64,"));

  xdotool({"key", "Escape"});
  ASSERT_TRUE(closed_with(1));
  EXPECT_EQ(results(), json::parse("[null]"));
  EXPECT_EQ(*shell->app()->is_visible("main"), true);
}

TEST_F(PickerTest, HoverAndClickAnswerTheWindowOnTopWithItsTitleAsText) {
  MORVIX_REQUIRE_DISPLAY();
  struct Case {
    const char* name;
    std::string below, above;  // mapped in this order: the second lies above the first
  };
  // The window list is sorted by title, so the upper window comes first in one case and last in
  // the other; the box on top must be the upper window's either way.
  const Case cases[] = {
      {"upper title sorts first", "below", "<b>x</b>"},
      {"upper title sorts last", "a lower window", "z upper window"},
  };
  size_t heard = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morvix::testing::WindowHolder holder(
        {{c.below, 200, 150, 500, 400, 0x00ff00}, {c.above, 400, 300, 400, 300, 0xff0000}});
    ASSERT_TRUE(holder.ok());
    pump(300);
    capture::WindowEntry top;
    for (const auto& w : capture::list_windows())
      if (w.title == c.above) top = w;
    ASSERT_EQ(top.title, c.above);

    open("window");
    EXPECT_EQ(hint(), "点击要录制的窗口 · Esc 取消");
    // In the overlap, on the upper window only.
    xdotool({"mousemove", std::to_string(top.x + 50), std::to_string(top.y + 50)});
    const std::string lit =
        "const on = document.querySelector('.hit.on .label'); return on && [on.textContent, on.innerHTML]";
    // A busy page lights the box late; it is there once it has.
    shell->run_until([&] { return picker_eval(lit) != "null"; }, 10000);
    auto shown = json::parse(picker_eval(lit));
    ASSERT_TRUE(shown.is_array()) << "no box lit under the pointer";
    EXPECT_EQ(shown[0], c.above + " — " + top.app);
    std::string escaped = c.above == "<b>x</b>" ? "&lt;b&gt;x&lt;/b&gt;" : c.above;
    EXPECT_EQ(shown[1], escaped + " — " + top.app);
    // Over the bare desktop a click picks nothing, and no box stays lit; back on the window it is.
    xdotool({"mousemove", "20", "20"});
    EXPECT_TRUE(shell->run_until([&] { return picker_eval(lit) == "null"; }, 10000))
        << "still lit over the desktop: " << picker_eval(lit);
    xdotool({"mousemove", std::to_string(top.x + 50), std::to_string(top.y + 50)});
    EXPECT_TRUE(shell->run_until([&] { return picker_eval(lit) != "null"; }, 10000)) << "not lit again";
    xdotool({"click", "1"});
    ASSERT_TRUE(closed_with(++heard));
    json expected = {{"kind", "window"},
                     {"title", c.above},
                     {"app", top.app},
                     {"width", top.width},
                     {"height", top.height}};
    EXPECT_EQ(results()[heard - 1], expected);
    EXPECT_EQ(*shell->app()->is_visible("main"), true);
  }
}

TEST_F(PickerTest, DraggedRegionsInMonitorPixelsAtEitherScale) {
  struct Drag {
    const char* name;
    int x0, y0, x1, y1;
    json answer;  // null: refused with the too-small hint
  };
  // At full size one CSS pixel is one monitor pixel; at 1280x720 each is 1.5.
  const Drag full[] = {
      {"31 wide", 100, 100, 131, 200, nullptr},
      {"31 high", 100, 100, 200, 131, nullptr},
      {"32 by 32",
       100,
       100,
       132,
       132,
       {{"kind", "region"}, {"name", ""}, {"x", 100}, {"y", 100}, {"w", 32}, {"h", 32}}},
  };
  const Drag scaled[] = {
      {"200x100 CSS",
       100,
       100,
       300,
       200,
       {{"kind", "region"}, {"name", ""}, {"x", 150}, {"y", 150}, {"w", 300}, {"h", 150}}},
      {"reversed",
       300,
       200,
       100,
       100,
       {{"kind", "region"}, {"name", ""}, {"x", 150}, {"y", 150}, {"w", 300}, {"h", 150}}},
      {"21 CSS is 31.5 -> refused", 100, 100, 121, 200, nullptr},
  };
  std::string monitor = capture::list_monitors().at(0).name;
  size_t heard = 0;
  auto run = [&](const Drag& d, bool small_window) {
    SCOPED_TRACE(d.name);
    open("region", monitor);
    if (small_window) {
      ASSERT_TRUE(shell->app()->set_bounds("picker", 0, 0, 1280, 720));
      ASSERT_TRUE(shell->run_until([&] { return picker_eval("return innerWidth") == "1280"; }, 5000));
      EXPECT_EQ(picker_eval("return Math.abs(shotScale() - 2 / 3) < 1e-9"), "true");
    }
    drag(d.x0, d.y0, d.x1, d.y1);
    if (d.answer.is_null()) {
      // A busy page answers the release late; the hint says when it has.
      shell->run_until([&] { return hint() == "区域太小了，重新拖一次 · Esc 取消"; }, 10000);
      EXPECT_EQ(hint(), "区域太小了，重新拖一次 · Esc 取消");
      EXPECT_EQ(picker_eval("return getComputedStyle(document.getElementById('box')).display"), "\"none\"");
      xdotool({"key", "Escape"});
      ASSERT_TRUE(closed_with(++heard));
      EXPECT_TRUE(results().back().is_null());
    } else {
      ASSERT_TRUE(closed_with(++heard));
      json want = d.answer;
      want["name"] = monitor;
      EXPECT_EQ(results().back(), want);
    }
  };
  for (const Drag& d : full) run(d, false);
  for (const Drag& d : scaled) run(d, true);
}

TEST_F(PickerTest, EscapeMidDragCancels) {
  open("region");
  xdotool({"mousemove", "400", "400"});
  xdotool({"mousedown", "1"});
  xdotool({"mousemove", "700", "600"});
  shell->run_until(
      [&] { return picker_eval("return document.getElementById('size').textContent") == "\"300 × 200\""; },
      10000);
  EXPECT_EQ(picker_eval("return document.getElementById('size').textContent"), "\"300 × 200\"");
  xdotool({"key", "Escape"});
  ASSERT_TRUE(closed_with(1));
  xdotool({"mouseup", "1"});
  EXPECT_EQ(results(), json::parse("[null]"));
}

TEST_F(PickerTest, ASecondOpenReplacesTheFirstAndASystemCloseAnswersNothing) {
  open("window");
  const std::string first = xid("picker");
  open("region");
  const std::string second = xid("picker");
  EXPECT_NE(first, second);
  EXPECT_EQ(run_text({"xwininfo", "-id", first}), "") << "the first overlay is gone";
  EXPECT_EQ(json::parse(picker_eval("return (await morvixShell.invoke('picker_payload')).mode")), "region");
  EXPECT_TRUE(results().empty());
  // Closed by the window manager, as Alt+F4 would: main comes back, the page hears nothing.
  xdotool({"key", "alt+F4"});
  ASSERT_TRUE(shell->run_until([&] { return !shell->app()->has_window("picker"); }, 10000));
  pump(300);
  EXPECT_EQ(*shell->app()->is_visible("main"), true);
  EXPECT_TRUE(results().empty());
}

}  // namespace
}  // namespace morvix::shell::testing
