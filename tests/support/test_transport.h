// The in-process transport the command tests use: the real dispatcher with the real command
// table inside a headless application; every call waits for its answer (async ones too) and every
// event is recorded.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/headless_app.h"

namespace morvix::commands {

struct RecordedEvent {
  std::string name;
  std::string payload;
  bool operator==(const RecordedEvent&) const = default;
};

// The events an app emitted, in order. Copies share one log, and the callback from sink() keeps
// it alive, so job threads that outlive a test still have somewhere to write.
class EventLog {
 public:
  HeadlessApp::EventFn sink() const;
  std::vector<RecordedEvent> all() const;
  // The payloads of the events called `name`, in order.
  std::vector<std::string> named(std::string_view name) const;
  void clear();

 private:
  struct Shared {
    mutable std::mutex m;
    std::vector<RecordedEvent> events;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class TestTransport {
 public:
  // With `register_table` false the dispatcher starts empty, for tests that add their own bodies.
  explicit TestTransport(bool register_table = true,
                         std::optional<std::filesystem::path> resources = std::nullopt);

  // One call, answered; unknown names give the shell's "Command {} not found".
  Answer invoke(std::string command, Json args = Json::object(), bool bytes_payload = false);
  // Starts a call and returns at once; `done` gets the answer on whatever thread answers.
  void invoke_async(std::string command, Json args, std::function<void(Answer)> done);

  std::vector<RecordedEvent> events() const { return log_.all(); }
  const EventLog& log() const { return log_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  const AppHandle& app() const { return app_; }

 private:
  EventLog log_;
  AppHandle app_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace morvix::commands
