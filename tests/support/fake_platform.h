// Scripted window systems and monitor tables, for table tests of the rules that run on what the
// system reports (the lists, the target lookup). Tests of the platform layer itself use the real X
// server instead.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "morvix/error.h"
#include "morvix/platform/display.h"
#include "morvix/platform/windows.h"

namespace morvix::platform {

class FakeWindowProvider final : public WindowProvider {
 public:
  struct Window {
    WindowId id = 0;
    Result<std::string> title = std::string();
    bool visible = true;
    bool tool = false;
    std::optional<uint32_t> pid;
    Result<Rect> rect = Rect{0, 0, 800, 600};
    std::optional<Rect> client;  // the rect when unset
    bool minimized = false;
  };
  std::vector<Window> windows;  // topmost first
  std::map<uint32_t, std::string> exe_names;
  uint32_t own_pid = 1;
  bool fail_enumeration = false;

  Result<std::vector<WindowId>> enumerate() override {
    if (fail_enumeration) return fail("enumeration failed");
    std::vector<WindowId> out;
    for (const Window& w : windows)
      if (w.visible && !w.tool) out.push_back(w.id);
    return out;
  }
  Result<std::vector<WindowFacts>> describe_windows() override {
    std::vector<WindowId> ids = MORVIX_TRY(enumerate());
    std::vector<WindowFacts> out;
    for (WindowId id : ids) {
      const Window& w = *find(id);
      out.push_back({id, w.title, w.pid, w.minimized, w.rect});
    }
    return out;
  }
  Result<std::string> title(WindowId w) override {
    const Window* win = find(w);
    if (win == nullptr) return fail("no such window");
    return win->title;
  }
  bool is_visible(WindowId w) override {
    const Window* win = find(w);
    return win != nullptr && win->visible;
  }
  bool is_tool_window(WindowId w) override {
    const Window* win = find(w);
    return win != nullptr && win->tool;
  }
  std::optional<uint32_t> process_id(WindowId w) override {
    const Window* win = find(w);
    return win != nullptr ? win->pid : std::nullopt;
  }
  Result<Rect> rect(WindowId w) override {
    const Window* win = find(w);
    if (win == nullptr) return fail("no such window");
    return win->rect;
  }
  Result<Rect> client_rect(WindowId w) override {
    const Window* win = find(w);
    if (win == nullptr) return fail("no such window");
    if (win->client) return *win->client;
    return win->rect;
  }
  Result<bool> is_minimized(WindowId w) override {
    const Window* win = find(w);
    if (win == nullptr) return fail("no such window");
    return win->minimized;
  }
  std::string process_exe_name(uint32_t pid) override {
    auto it = exe_names.find(pid);
    return it != exe_names.end() ? it->second : std::string();
  }
  uint32_t own_process_id() override { return own_pid; }

 private:
  const Window* find(WindowId w) const {
    for (const Window& win : windows)
      if (win.id == w) return &win;
    return nullptr;
  }
};

class FakeDisplayProvider final : public DisplayProvider {
 public:
  std::vector<Monitor> table;
  bool fail_enumeration = false;
  Result<std::vector<Monitor>> monitors() override {
    if (fail_enumeration) return fail("enumeration failed");
    return table;
  }
  std::optional<uint64_t> monitor_at(int32_t x, int32_t y) override {
    return monitor_containing(table, x, y);
  }
};

}  // namespace morvix::platform
