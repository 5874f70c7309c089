// Moving and resizing the frameless main window with the pointer: a press on a drag region moves
// it while held (not a press on its buttons), the edge band resizes it.
#include "shell_helpers.h"

namespace morvix::shell::testing {
namespace {

using DragTest = ShellTest;

TEST_F(DragTest, DragRegionMovesTheWindowItsButtonsAndLateRequestsDoNot) {
  // A drag bar of the test's own, whatever the page draws.
  eval(R"(const bar = document.createElement('div');
    bar.setAttribute('data-drag-region', '');
    bar.style.cssText = 'position:fixed;left:40px;top:40px;width:300px;height:40px;z-index:2147483647;background:#345';
    const b = document.createElement('button');
    b.textContent = 'x';
    b.style.cssText = 'position:absolute;left:250px;top:5px;width:40px;height:30px';
    bar.appendChild(b);
    document.body.appendChild(bar);
    return 0;)");
  pump(300);
  std::string w = xid("main");
  auto drag = [&](int from_x, int from_y, int dx, int dy) {
    Rect r = window_rect(w);
    xdotool({"mousemove", std::to_string(r.x + from_x), std::to_string(r.y + from_y)});
    pump(200);
    xdotool({"mousedown", "1"});
    pump(800);  // the page asks for the move while the button is still down
    for (int i = 1; i <= 5; ++i) {
      xdotool({"mousemove", std::to_string(r.x + from_x + dx * i / 5),
               std::to_string(r.y + from_y + dy * i / 5)});
      pump(60);
    }
    xdotool({"mouseup", "1"});
    pump(400);
    return r;
  };
  // (Kept inside the screen: the window manager holds windows back at its edges.)
  Rect before = drag(100, 60, -150, -60);
  Rect after = window_rect(w);
  EXPECT_EQ(after.x - before.x, -150);
  EXPECT_EQ(after.y - before.y, -60);

  before = drag(40 + 270, 60, 50, 20);  // on the bar's button
  after = window_rect(w);
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);

  // A request after the button went up moves nothing.
  eval("await morvixShell.win.startDragging(); return 0;");
  xdotool({"mousemove_relative", "--", "-80", "-80"});
  pump(300);
  EXPECT_EQ(window_rect(w).x, after.x);

  // The right edge band widens the window.
  before = window_rect(w);
  drag(before.width - 2, before.height / 2, 120, 0);
  after = window_rect(w);
  EXPECT_EQ(after.width - before.width, 120);
  EXPECT_EQ(after.x, before.x);
}

}  // namespace
}  // namespace morvix::shell::testing
