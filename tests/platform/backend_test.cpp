// Which back end an environment chooses.
#include "morvix/platform/backend.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvix::platform {
namespace {

using Env = std::optional<std::string>;

// Runs a table of environment values through choose_backend, then looks up both names the table
// expects with find_backend and checks that each row is complete.
TEST(ChooseBackend, SessionDecidesAndTheVariableOverrides) {
  const struct {
    // nullopt stands for an unset variable and "" for one set but empty; the rows expect both to
    // count as absent. Names match by exact case, so "Wayland" falls through to "x11".
    Env forced, wayland_display, session_type;
    std::string_view want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "x11"},
      {std::nullopt, "wayland-0", std::nullopt, "wayland"},
      {std::nullopt, std::nullopt, "wayland", "wayland"},
      {std::nullopt, std::nullopt, "x11", "x11"},
      {std::nullopt, "", "x11", "x11"},  // an empty display names no compositor
      {"x11", "wayland-0", "wayland", "x11"},
      {"wayland", std::nullopt, "x11", "wayland"},
      {"", "wayland-0", std::nullopt, "wayland"},  // an empty or unknown override is not one
      {"mir", std::nullopt, std::nullopt, "x11"},
      {"Wayland", std::nullopt, std::nullopt, "x11"},
  };
  for (const auto& c : cases) {
    // On failure an unset value prints as "-", which keeps it distinct from an empty one.
    EXPECT_EQ(choose_backend(c.forced, c.wayland_display, c.session_type), c.want)
        << c.forced.value_or("-") << " " << c.wayland_display.value_or("-") << " "
        << c.session_type.value_or("-");
  }
  for (std::string_view name : {"x11", "wayland"}) {
    const Backend* b = find_backend(name);
    // Fatal, because the lines below dereference b.
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->name, name);
    // Every row fills every seam.
    EXPECT_TRUE(b->display && b->windows && b->pointer && b->stills && b->grab_rect && b->audio && b->pick &&
                b->capture && b->first_picture && b->grab_hotkey && b->exclude_from_capture);
  }
  // Lookup has no fallback: "mir" gives null here, while choose_backend turns it into "x11".
  EXPECT_EQ(find_backend("mir"), nullptr);
}

}  // namespace
}  // namespace morvix::platform
