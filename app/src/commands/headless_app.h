// An application without windows: what morvix-invoke and the command tests run the real command
// table in. Events go to a callback; window operations answer that there is no such window.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/app.h"

namespace morvix::commands {

class HeadlessApp : public App {
 public:
  using EventFn = std::function<void(std::string_view name, std::string_view payload)>;
  explicit HeadlessApp(EventFn on_event = {}, std::optional<std::filesystem::path> resources = {})
      : on_event_(std::move(on_event)), resources_(std::move(resources)) {}

  AppState& state() override { return state_; }
  void emit_event(std::string_view name, std::string_view payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on_event_) on_event_(name, payload);
  }

  bool has_window(std::string_view) override { return false; }
  Status show(std::string_view label) override { return no_window(label); }
  Status unminimise(std::string_view label) override { return no_window(label); }
  Status focus(std::string_view label) override { return no_window(label); }
  Result<bool> is_visible(std::string_view label) override { return no_window(label); }
  Result<uint64_t> native_handle(std::string_view label) override { return no_window(label); }
  Status exclude_from_capture(uint64_t) override { return fail("no window"); }
  std::optional<std::filesystem::path> resource_dir() override { return resources_; }
  // Windows built at run time and the folder dialog keep App's "no window" defaults.

 private:
  static std::unexpected<Error> no_window(std::string_view label) {
    return fail("no window " + std::string(label));
  }
  std::mutex mutex_;
  EventFn on_event_;
  std::optional<std::filesystem::path> resources_;
  AppState state_;
};

}  // namespace morvix::commands
