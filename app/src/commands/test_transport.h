// The in-process transport the command tests use: the real dispatcher with the real command
// table inside a headless application; every call waits for its answer (async ones too) and every
// event is recorded.
#pragma once

#include <memory>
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

class TestTransport {
 public:
  // With `register_table` false the dispatcher starts empty, for tests that add their own bodies.
  explicit TestTransport(bool register_table = true,
                         std::optional<std::filesystem::path> resources = std::nullopt);

  // One call, answered; unknown names give the shell's "Command {} not found".
  Answer invoke(std::string command, Json args = Json::object(), bool bytes_payload = false);
  // Starts a call and returns at once; `done` gets the answer on whatever thread answers.
  void invoke_async(std::string command, Json args, std::function<void(Answer)> done);

  std::vector<RecordedEvent> events() const;
  Dispatcher& dispatcher() { return *dispatcher_; }
  const AppHandle& app() const { return app_; }

 private:
  struct Log {
    mutable std::mutex m;
    std::vector<RecordedEvent> events;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  AppHandle app_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace morvix::commands
