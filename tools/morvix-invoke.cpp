// morvix-invoke: runs commands through the real dispatcher and command table, without a window.
//
//   morvix-invoke [--setup] [--timeout SECONDS] [--settings FILE] COMMAND [JSON-ARGS]
//
// --settings FILE replaces download addresses, digests and the trusted CA for this run
// (commands/tool_settings.h); the program itself has no such option.
// Prints each answer as one line of compact JSON (raw bytes as they are), or "error: " and the
// error text (exit status 1), and every event as "event NAME PAYLOAD". After the first command it
// reads further "COMMAND [JSON-ARGS]" lines from standard input in the same process, so a
// stop_record can end the take a start_record began. It exits once standard input has ended and
// no job it started still runs, or when --timeout passes (exit status 124).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "commands/dispatcher.h"
#include "commands/headless_app.h"
#include "commands/hooks.h"
#include "commands/record_commands.h"
#include "commands/tool_settings.h"
#include "morvix/common/text.h"
#include "morvix/json/reader.h"

namespace {

using namespace morvix;
using namespace morvix::commands;

std::mutex g_out;

void write_out(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::lock_guard<std::mutex> lock(g_out);
  // An empty view may carry a null pointer, which fwrite must not be given.
  for (std::string_view part : {a, b, c})
    if (!part.empty()) std::fwrite(part.data(), 1, part.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void finish(int status) {
  {
    std::lock_guard<std::mutex> lock(g_out);
    std::fflush(stdout);
    std::fflush(stderr);
  }
  // Job threads are detached: end without running static destructors under them.
  ::_exit(status);
}

int usage() {
  std::fputs("usage: morvix-invoke [--setup] [--timeout SECONDS] [--settings FILE] COMMAND [JSON-ARGS]\n",
             stderr);
  return 2;
}

// Arguments text to a value, by our strict reader, so a typo gets its position.
Result<Json> parse_args(std::string_view text) {
  text = trim_unicode(text);
  if (text.empty()) return Json::object();
  return json::parse_value(text);
}

// Runs one command and prints its answer; false when it answered an error.
bool run(Dispatcher& d, std::string command, std::string_view args_text) {
  auto args = parse_args(args_text);
  if (!args) {
    write_out("error: ", args.error().message(), "\n");
    return false;
  }
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Call call;
  call.command = std::move(command);
  call.args = std::move(*args);
  call.responder = Responder([promise](Answer a) { promise->set_value(std::move(a)); });
  d.dispatch_or_reject(std::move(call));
  Answer answer = future.get();
  switch (answer.kind) {
    case Answer::Kind::Json:
      write_out(answer.body, "\n");
      return true;
    case Answer::Kind::Bytes:
      write_out(answer.body);
      return true;
    case Answer::Kind::Error:
      write_out("error: ", answer.body, "\n");
      return false;
  }
  return false;
}

// "COMMAND [JSON-ARGS]" on one line.
bool run_line(Dispatcher& d, std::string_view line) {
  line = trim_unicode(line);
  size_t cut = line.find_first_of(" \t");
  std::string command(line.substr(0, cut));
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : line.substr(cut + 1);
  return run(d, std::move(command), rest);
}

}  // namespace

int main(int argc, char** argv) {
  bool setup = false;
  double timeout = -1;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--setup") {
      setup = true;
    } else if (a == "--timeout") {
      if (++i >= argc) return usage();
      std::string_view v = argv[i];
      auto r = std::from_chars(v.data(), v.data() + v.size(), timeout);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || !(timeout >= 0)) return usage();
    } else if (a == "--settings") {
      if (++i >= argc) return usage();
      if (auto s = apply_tool_settings(argv[i]); !s) {
        std::fputs(("morvix-invoke: " + s.error().full() + "\n").c_str(), stderr);
        return 2;
      }
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      break;
    }
  }
  if (i >= argc && !setup) return usage();
  if (argc - i > 2) return usage();

  if (timeout >= 0) {
    // A longer wait does not fit the clock's nanoseconds (1e308 or inf would end at once).
    constexpr double kLongestTimeout = 1e9;
    timeout = std::min(timeout, kLongestTimeout);
    std::thread([timeout] {
      std::this_thread::sleep_for(std::chrono::duration<double>(timeout));
      std::lock_guard<std::mutex> lock(g_out);
      std::fputs("morvix-invoke: timed out\n", stderr);
      std::fflush(stdout);
      ::_exit(124);
    }).detach();
  }

  auto app = std::make_shared<HeadlessApp>([](std::string_view name, std::string_view payload) {
    write_out("event " + std::string(name) + " ", payload, "\n");
  });
  Dispatcher dispatcher(app);
  register_all_commands(dispatcher);

  bool ok = true;
  if (setup) {
    if (auto s = commands::on_setup(app, commands::recover_interrupted); !s) {
      std::string text = "error: " + s.error().message() + "\n";
      std::fputs(text.c_str(), stderr);
      finish(101);
    }
  }
  if (i < argc) ok = run(dispatcher, argv[i], i + 1 < argc ? std::string_view(argv[i + 1]) : "") && ok;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (trim_unicode(line).empty()) continue;
    ok = run_line(dispatcher, line) && ok;
  }
  app->wait_jobs_idle(-1);
  finish(ok ? 0 : 1);
}
