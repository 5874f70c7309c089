#include "test_transport.h"

#include <condition_variable>
#include <future>

namespace morvix::commands {

HeadlessApp::EventFn EventLog::sink() const {
  return [shared = shared_](std::string_view name, std::string_view payload) {
    std::lock_guard<std::mutex> lock(shared->m);
    shared->events.push_back({std::string(name), std::string(payload)});
  };
}

std::vector<RecordedEvent> EventLog::all() const {
  std::lock_guard<std::mutex> lock(shared_->m);
  return shared_->events;
}

std::vector<std::string> EventLog::named(std::string_view name) const {
  std::lock_guard<std::mutex> lock(shared_->m);
  std::vector<std::string> out;
  for (const RecordedEvent& e : shared_->events)
    if (e.name == name) out.push_back(e.payload);
  return out;
}

void EventLog::clear() {
  std::lock_guard<std::mutex> lock(shared_->m);
  shared_->events.clear();
}

TestTransport::TestTransport(bool register_table, std::optional<std::filesystem::path> resources) {
  app_ = std::make_shared<HeadlessApp>(log_.sink(), std::move(resources));
  dispatcher_ = std::make_unique<Dispatcher>(app_);
  if (register_table) register_all_commands(*dispatcher_);
}

void TestTransport::invoke_async(std::string command, Json args, std::function<void(Answer)> done) {
  Call call;
  call.command = std::move(command);
  call.args = std::move(args);
  call.responder = Responder(std::move(done));
  dispatcher_->dispatch_or_reject(std::move(call));
}

Answer TestTransport::invoke(std::string command, Json args, bool bytes_payload) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Call call;
  call.command = std::move(command);
  call.args = std::move(args);
  call.bytes_payload = bytes_payload;
  call.responder = Responder([promise](Answer a) { promise->set_value(std::move(a)); });
  dispatcher_->dispatch_or_reject(std::move(call));
  return future.get();
}

}  // namespace morvix::commands
