// The command dispatcher: the one way pages reach the core. A call is a command name, its JSON
// arguments, the calling window's label and a responder that takes exactly one answer. The
// dispatcher knows no transport; the desktop shell, morvix-invoke and the tests' transport all
// hand it calls the same way.
//
// Registering commands: each subsystem has one function in app/src/commands/ that adds its
// commands, and one line in `register_all_commands` (command_table.cpp) calls it. For example:
//
//   // app/src/commands/desktop_commands.cpp
//   namespace morvix::commands {
//   static Result<Reply> snapshot(Context& ctx, std::string kind, std::string name, bool hide_main) {
//     auto still = ctx.run_blocking([&] { return grab_still(kind, name); });  // Result<Result<..>>
//     ...
//     return Reply::json(Json(*data_url));
//   }
//   static Result<Reply> list_monitors(Context&) { ...; return Reply::json_text(written_list); }
//   void register_desktop_commands(Dispatcher& d) {
//     d.add_sync("list_monitors", list_monitors);
//     d.add_async("snapshot", snapshot, arg<std::string>("kind"), arg<std::string>("name"),
//                 arg<bool>("hideMain"));
//   }
//   }
//
// Arguments are read in the order the `arg<T>(key)` list gives; the first failure is the answer and
// the body does not run. Argument types: std::string, bool, double, std::vector<std::string>,
// Json (any value, null included), any record the JSON module knows (json::Record<T>, such as
// EditSlice or RecordTarget) and lists of them; std::optional<T> of any of these is an optional
// argument (absent or null: not given). The record's declaration must be visible where the
// command is added.
// A body returns Result<Reply> (or Status for "null"); its error's message is the answer as it
// stands. Sync bodies run on the thread that delivers calls; async bodies run as tasks on the
// runtime and may call `ctx.run_blocking`.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/app.h"
#include "morvix/error.h"
#include "morvix/json/records.h"

namespace morvix::commands {

// ---- answers ----

struct Answer {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string body;  // compact JSON text, the raw bytes, or the error text

  static Answer json_text(std::string text) { return {Kind::Json, std::move(text)}; }
  static Answer bytes(std::string data) { return {Kind::Bytes, std::move(data)}; }
  static Answer error(std::string text) { return {Kind::Error, std::move(text)}; }
  bool operator==(const Answer&) const = default;
};

// What a body gives back on success.
class Reply {
 public:
  static Reply null() { return Reply(Answer::json_text("null")); }
  // Written as compact JSON by our own writer (ordered_json keeps the members' order).
  static Reply json(const Json& value);
  // JSON text the body wrote itself (a record through a streaming writer, for example).
  static Reply json_text(std::string text) { return Reply(Answer::json_text(std::move(text))); }
  static Reply bytes(std::string data) { return Reply(Answer::bytes(std::move(data))); }
  Answer take() && { return std::move(answer_); }

 private:
  explicit Reply(Answer a) : answer_(std::move(a)) {}
  Answer answer_;
};

// Takes exactly one answer; later ones are dropped. A responder discarded unanswered answers
// nothing (the transport decides what that means).
class Responder {
 public:
  using Fn = std::function<void(Answer)>;
  Responder() = default;
  explicit Responder(Fn fn) : fn_(std::make_shared<Fn>(std::move(fn))) {}
  void respond(Answer answer) {
    if (!fn_) return;
    auto fn = std::move(fn_);
    (*fn)(std::move(answer));
  }

 private:
  std::shared_ptr<Fn> fn_;
};

struct Call {
  std::string command;
  Json args = Json::object();
  // The page sent raw bytes instead of a JSON object.
  bool bytes_payload = false;
  std::string window = "main";
  Responder responder{};
};

// ---- argument reading ----

// Why one argument could not be read. `missing` turns into the missing-key text; otherwise
// `cause` is the reader's own text.
struct ArgFault {
  bool missing = false;
  std::string cause;
};
template <class T>
using ArgResult = std::expected<T, ArgFault>;

// Reads one argument; `value` is null when the member is absent. Every type the JSON module can
// read in value mode works (json::Kind<T>: texts, numbers, booleans, lists, declared records such
// as EditSlice or RecordTarget, json::Value for any value); the reader's own text is the cause.
template <class T>
struct ArgReader {
  static ArgResult<T> read(const Json* value) {
    if (value == nullptr) return std::unexpected(ArgFault{true, {}});
    auto r = json::Kind<T>::read(*value);
    if (!r) return std::unexpected(ArgFault{false, r.error().message()});
    return std::move(*r);
  }
};

template <class T>
struct Arg {
  std::string key;
};
template <class T>
Arg<T> arg(std::string key) {
  return Arg<T>{std::move(key)};
}

// The texts of argument failures (byte for byte what the pages see).
std::string unknown_command_text(std::string_view command);
// "invalid args `{key}` for command `{command}`: {cause}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause);
// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_text(std::string_view command, std::string_view key);

// Optional arguments: absent or null count as not given.
template <class T>
struct ArgReader<std::optional<T>> {
  static ArgResult<std::optional<T>> read(const Json* value) {
    if (value == nullptr || value->is_null()) return std::optional<T>();
    return std::optional<T>(MORVIX_TRY(ArgReader<T>::read(value)));
  }
};

// One argument of `call` read as T, as a command added with `arg<T>(key)` gets it; the error's
// message is the answer the page sees.
template <class T>
Result<T> read_arg(const Call& call, std::string_view key) {
  if (call.bytes_payload)
    return fail(invalid_args_text(key, call.command, bytes_payload_text(call.command, key)));
  const Json* member = nullptr;
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    if (it != call.args.end()) member = &*it;
  }
  auto r = ArgReader<T>::read(member);
  if (!r) {
    std::string cause = r.error().missing ? missing_key_text(call.command, key) : std::move(r.error().cause);
    return fail(invalid_args_text(key, call.command, cause));
  }
  return std::move(*r);
}

class Dispatcher;

// What a body sees besides its JSON arguments.
struct Context {
  AppHandle app;
  std::string command;
  std::string window;
  Dispatcher* dispatcher = nullptr;

  AppState& state() const { return app->state(); }

  // Runs `fn` on the blocking pool and waits for it. Gives fn's own value, or a failure with the
  // exception's text when it threw.
  template <class F>
  auto run_blocking(F&& fn) -> Result<std::invoke_result_t<F>>;
};

// A pool of threads for async tasks and blocking steps; it grows on demand (so two tasks that
// wait for each other both run) and idle threads end after a while.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  void submit(std::function<void()> task);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The text a caught exception becomes.
std::string exception_text(std::exception_ptr e);

class Dispatcher {
 public:
  explicit Dispatcher(AppHandle app);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Answers the call (now for sync commands, later for async ones) and returns true, or returns
  // false without answering when the name is not a command; the transport then answers
  // `unknown_command_text(name)`.
  bool dispatch(Call call);

  // `dispatch`, answering unknown names itself.
  void dispatch_or_reject(Call call);

  template <class F, class... A>
  void add_sync(std::string name, F body, Arg<A>... args) {
    add(std::move(name), false, make_invoker<F, A...>(std::move(body), std::move(args)...));
  }
  template <class F, class... A>
  void add_async(std::string name, F body, Arg<A>... args) {
    add(std::move(name), true, make_invoker<F, A...>(std::move(body), std::move(args)...));
  }

  bool has(std::string_view name) const;
  std::vector<std::string> names() const;
  const AppHandle& app() const { return app_; }
  BlockingPool& pool() { return pool_; }

 private:
  using Invoker = std::function<Answer(Context&, const Call&)>;
  struct Entry {
    bool async = false;
    Invoker invoke;
  };
  void add(std::string name, bool async, Invoker invoke);

  template <class A>
  static bool read_one(const Call& call, const Arg<A>& a, std::optional<A>& out, std::optional<Answer>& err) {
    if (err) return false;
    auto r = read_arg<A>(call, a.key);
    if (!r) {
      err = Answer::error(r.error().message());
      return false;
    }
    out.emplace(std::move(*r));
    return true;
  }

  template <class R>
  static Answer to_answer(R&& r) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, Status>) {
      if (!r) return Answer::error(r.error().message());
      return Answer::json_text("null");
    } else {
      static_assert(std::is_same_v<T, Result<Reply>>, "a body returns Result<Reply> or Status");
      if (!r) return Answer::error(r.error().message());
      return std::move(*r).take();
    }
  }

  template <class F, class... A>
  static Invoker make_invoker(F body, Arg<A>... args) {
    return [body = std::move(body), keys = std::make_tuple(std::move(args)...)](Context& ctx,
                                                                                const Call& call) mutable {
      std::tuple<std::optional<A>...> values;
      std::optional<Answer> err;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (read_one(call, std::get<I>(keys), std::get<I>(values), err), ...);
      }
      (std::index_sequence_for<A...>{});
      if (err) return std::move(*err);
      try {
        return std::apply([&](auto&... v) { return to_answer(body(ctx, std::move(*v)...)); }, values);
      } catch (...) {
        return Answer::error(exception_text(std::current_exception()));
      }
    };
  }

  AppHandle app_;
  std::unordered_map<std::string, Entry> table_;
  BlockingPool pool_;
};

template <class F>
auto Context::run_blocking(F&& fn) -> Result<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  struct Box {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<Result<T>> out;
  };
  auto box = std::make_shared<Box>();
  auto finish = [box](Result<T> r) {
    std::lock_guard<std::mutex> lock(box->m);
    box->out.emplace(std::move(r));
    box->done = true;
    box->cv.notify_all();
  };
  dispatcher->pool().submit([fn = std::forward<F>(fn), finish]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
        finish(Result<T>());
      } else {
        finish(Result<T>(fn()));
      }
    } catch (...) {
      finish(std::unexpected(Error(exception_text(std::current_exception()))));
    }
  });
  std::unique_lock<std::mutex> lock(box->m);
  box->cv.wait(lock, [&] { return box->done; });
  return std::move(*box->out);
}

// Adds every command of every subsystem built so far (command_table.cpp).
void register_all_commands(Dispatcher& d);

}  // namespace morvix::commands
