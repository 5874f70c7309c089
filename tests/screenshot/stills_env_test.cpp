#include <gtest/gtest.h>

#include "commands/desktop_commands.h"
#include "jpeg_helpers.h"
#include "morvix/capture/lists.h"
#include "morvix/platform/windows.h"
#include "morvix/screenshot.h"
#include "platform/linux/x11.h"
#include "test_transport.h"
// X headers last: Xlib defines Status as a macro.
#include "window_holder.h"

namespace morvix::screenshot {
namespace {

using morvix::testing::WindowHolder;

struct Px {
  int r, g, b;
  bool operator==(const Px&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Px& p) {
  return os << "(" << p.r << "," << p.g << "," << p.b << ")";
}

Px at(const RgbaImage& img, uint32_t x, uint32_t y) {
  const uint8_t* p = &img.pixels[(size_t(y) * img.width + x) * 4];
  EXPECT_EQ(p[3], 255);
  return {p[0], p[1], p[2]};
}

// A colour after JPEG: each channel within a tolerance.
bool near(Px a, Px b, int tol = 12) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// The client area's top-left corner on the root.
std::pair<int, int> client_origin(unsigned long w) {
  auto conn = platform::x11::Connection::open();
  Window child;
  int x = 0, y = 0;
  XTranslateCoordinates(conn->get(), w, DefaultRootWindow(conn->get()), 0, 0, &x, &y, &child);
  return {x, y};
}

// True once the screen shows `want` at (x, y): a listed window may not be painted yet.
bool shows(int x, int y, Px want) {
  return morvix::testing::eventually([&] {
    auto px = grab_screen_rect(x, y, 1, 1);
    return px && at(*px, 0, 0) == want;
  });
}

bool listed(std::string_view title) {
  for (const auto& e : capture::list_windows())
    if (e.title == title) return true;
  return false;
}

class Stills : public ::testing::Test {
 protected:
  void SetUp() override { MORVIX_REQUIRE_DISPLAY(); }
};

TEST_F(Stills, KnownColoursAndTheEdgesOfTheScreen) {
  WindowHolder holder(
      {{"Red card", 300, 300, 400, 250, 0xff0000}, {"Teal card", 1700, 900, 400, 300, 0x008080}});
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(morvix::testing::eventually([] { return listed("Red card") && listed("Teal card"); }));
  auto [rx, ry] = client_origin(holder.windows()[0]);
  auto [tx, ty] = client_origin(holder.windows()[1]);
  ASSERT_TRUE(shows(rx + 10, ry + 10, Px{255, 0, 0}));
  ASSERT_TRUE(shows(1900, 1060, Px{0, 128, 128}));
  auto red = grab_screen_rect(rx + 10, ry + 10, 50, 40);
  ASSERT_TRUE(red) << red.error().message();
  ASSERT_EQ(red->width, 50u);
  ASSERT_EQ(red->pixels.size(), 50u * 40 * 4);
  EXPECT_EQ(at(*red, 0, 0), (Px{255, 0, 0}));
  EXPECT_EQ(at(*red, 49, 39), (Px{255, 0, 0}));

  // Off the bottom-right corner: what lies on the screen is grabbed, the rest is black.
  ASSERT_LT(tx, 1900);
  ASSERT_LT(ty, 1060);
  auto edge = grab_screen_rect(1900, 1060, 100, 100);
  ASSERT_TRUE(edge) << edge.error().message();
  EXPECT_EQ(at(*edge, 5, 5), (Px{0, 128, 128}));
  EXPECT_EQ(at(*edge, 19, 19), (Px{0, 128, 128}));
  EXPECT_EQ(at(*edge, 20, 5), (Px{0, 0, 0}));
  EXPECT_EQ(at(*edge, 99, 99), (Px{0, 0, 0}));
  auto nowhere = grab_screen_rect(-5000, -5000, 10, 10);
  ASSERT_TRUE(nowhere);
  EXPECT_EQ(at(*nowhere, 9, 9), (Px{0, 0, 0}));
  // A size no buffer can hold is an error, not an overflow into a small buffer.
  for (auto [w, h] : {std::pair{4294967295u, 4294967295u}, std::pair{65536u, 1u}}) {
    auto huge = grab_screen_rect(0, 0, w, h);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "构造图像缓冲失败");
  }
  auto jpeg = grab_rect_jpeg(1800, 1000, 400, 400, 1280);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(decode(*jpeg).width, 400u);
}

TEST_F(Stills, WindowGrabShowsCoveredPartsAndStillsAnswerDataUrls) {
  WindowHolder holder(
      {{"Covered green", 100, 100, 400, 260, 0x00ff00}, {"Blue on top", 150, 150, 400, 260, 0x0000ff}});
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(morvix::testing::eventually([] { return listed("Covered green") && listed("Blue on top"); }));
  const unsigned long green = holder.windows()[0];
  auto [gx, gy] = client_origin(green);
  auto [bx, by] = client_origin(holder.windows()[1]);
  ASSERT_GT(bx, gx);
  // The point lies in the green client and under the blue one on the screen.
  const int px = bx + 20, py = by + 20;
  ASSERT_LT(px - gx, 400);
  ASSERT_LT(py - gy, 260);
  ASSERT_TRUE(shows(px, py, Px{0, 0, 255})) << "the blue window must cover the green one";

  auto grabber = platform::make_x11_still_grabber();
  ASSERT_TRUE(grabber);
  auto rect = (*grabber)->window_rect(green);
  ASSERT_TRUE(rect);
  auto own = (*grabber)->window(green);
  ASSERT_TRUE(own);
  EXPECT_EQ(int32_t(own->width), rect->width);
  EXPECT_EQ(int32_t(own->height), rect->height);
  const uint8_t* p = &own->pixels[(size_t(py - rect->y) * own->width + size_t(px - rect->x)) * 4];
  EXPECT_EQ((Px{p[2], p[1], p[0]}), (Px{0, 255, 0}));

  // The still of the window by its title: the window's own pixels, frame included.
  auto url = commands::grab_still("window", "Covered green");
  ASSERT_TRUE(url) << url.error().message();
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(url->substr(0, prefix.size()), prefix);
  EXPECT_EQ((url->size() - prefix.size()) % 4, 0u);
  RgbaImage still = decode(unbase64(std::string_view(*url).substr(prefix.size())));
  EXPECT_EQ(int32_t(still.width), rect->width);
  EXPECT_EQ(int32_t(still.height), rect->height);
  EXPECT_TRUE(near(at(still, uint32_t(px - rect->x), uint32_t(py - rect->y)), Px{0, 255, 0}));

  // A monitor that is not there: the first monitor, scaled to 1280 wide.
  auto mon = commands::grab_still("Window", "no such monitor");
  ASSERT_TRUE(mon) << mon.error().message();
  RgbaImage whole = decode(unbase64(std::string_view(*mon).substr(prefix.size())));
  EXPECT_EQ(whole.width, 1280u);
  EXPECT_EQ(whole.height, 720u);

  // Through the command: the data URL as a JSON string, whatever hideMain says.
  commands::TestTransport t(false);
  commands::register_desktop_commands(t.dispatcher());
  for (bool hide : {true, false}) {
    commands::Answer a =
        t.invoke("snapshot", {{"kind", "window"}, {"name", "Covered green"}, {"hideMain", hide}});
    ASSERT_EQ(a.kind, commands::Answer::Kind::Json) << a.body;
    EXPECT_EQ(a.body.substr(0, prefix.size() + 1), "\"" + prefix);
    EXPECT_EQ(a.body.back(), '"');
  }
  EXPECT_EQ(t.invoke("snapshot", {{"kind", "window"}, {"name", "Nobody"}, {"hideMain", false}}),
            commands::Answer::error("窗口已关闭或不可见"));
}

}  // namespace
}  // namespace morvix::screenshot
