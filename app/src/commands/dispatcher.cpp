/*
 * Looks up commands by name and runs them, and provides the worker threads for the async ones. A
 * sync command runs and answers inside dispatch; an async one is queued on the pool with a job
 * token and answers from a worker. Pool threads are started on demand, share one queue and end
 * after a spell without work.
 */
#include "commands/dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace morvix::commands {

// ---- texts ----

std::string unknown_command_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += command;
  s += "`: ";
  s += cause;
  return s;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

// ---- replies ----

Reply Reply::json(const Json& value) { return Reply(Answer::json_text(json::to_compact(value))); }

std::string exception_text(std::exception_ptr e) {
  try {
    // Rethrowing is the way to reach the type behind an exception_ptr. A null pointer and
    // exceptions not derived from std::exception both end in the fixed text.
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown exception";
}

// ---- blocking pool ----

struct BlockingPool::Shared {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  // Counts workers from just before their start until they end, idle ones included; `m` guards it
  // together with the queue and `idle`.
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = 512;
};

BlockingPool::BlockingPool(std::size_t max_threads) : shared_(std::make_shared<Shared>()) {
  // A limit of 0 would leave queued tasks without a worker, so it is raised to 1.
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
}

// Workers keep the shared part alive themselves and end when idle, so the pool may be dropped
// while tasks still run.
BlockingPool::~BlockingPool() = default;

void BlockingPool::submit(std::function<void()> task) {
  auto s = shared_;
  std::unique_lock<std::mutex> lock(s->m);
  s->queue.push_back(std::move(task));
  // At the limit with nobody idle the notify wakes no one; a busy worker takes the task when it
  // returns to the queue.
  if (s->idle > 0 || s->threads >= s->max_threads) {
    s->cv.notify_one();
    return;
  }
  ++s->threads;
  lock.unlock();
  std::thread([s] {
    std::unique_lock<std::mutex> lock(s->m);
    for (;;) {
      while (s->queue.empty()) {
        ++s->idle;
        bool woke = s->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !s->queue.empty(); });
        --s->idle;
        // False means ten seconds passed and the queue is still empty. The lock is held again, so
        // no task can slip in before the thread is uncounted.
        if (!woke) {
          --s->threads;
          return;
        }
      }
      auto job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      // Destroys the task and its captures while the lock is released, so their destructors may
      // themselves submit work.
      job = nullptr;
      lock.lock();
    }
  }).detach();
}

// ---- dispatcher ----

Dispatcher::Dispatcher(AppHandle app) : app_(std::move(app)) {}

void Dispatcher::add(std::string name, bool async, Invoker invoke) {
  // Adding a name again replaces its earlier entry.
  table_[std::move(name)] = Entry{async, std::move(invoke)};
}

bool Dispatcher::has(std::string_view name) const { return table_.contains(std::string(name)); }

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : table_) out.push_back(name);
  return out;
}

bool Dispatcher::dispatch(Call call) {
  auto it = table_.find(call.command);
  if (it == table_.end()) return false;
  const Entry& entry = it->second;
  if (!entry.async) {
    Context ctx{app_, call.command, call.window, this};
    Answer answer = entry.invoke(ctx, call);
    call.responder.respond(std::move(answer));
    return true;
  }
  // Taken before queueing, so wait_jobs_idle also counts tasks that no worker has picked up yet.
  auto token = app_->begin_job();
  pool_.submit([this, invoke = entry.invoke, call = std::move(call), token]() mutable {
    Context ctx{app_, call.command, call.window, this};
    Answer answer = invoke(ctx, call);
    call.responder.respond(std::move(answer));
    // Released after the answer, so a waiter that sees no jobs left knows the responder has been
    // called.
    token.release();
  });
  return true;
}

void Dispatcher::dispatch_or_reject(Call call) {
  // Copied first, because dispatch consumes the call even when it finds no command.
  Responder responder = call.responder;
  std::string name = call.command;
  if (!dispatch(std::move(call))) responder.respond(Answer::error(unknown_command_text(name)));
}

}  // namespace morvix::commands
