// The bridge through the real page in the real web view: commands, errors, window refusals,
// bytes answers and events in order.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/app.h"
#include "process_tree.h"
#include "shell/bridge.h"
#include "shell/scheme.h"
#include "shell_helpers.h"

namespace morvix::shell::testing {
namespace {

using BridgeTest = ShellTest;

// Each call is awaited inside the page and folded into one JSON object, so a value and a rejection
// are compared the same way. The type field tells a plain string from an Error object, which a
// caller in the page would have to unpack.
TEST_F(BridgeTest, CallsAnswerValuesOrPlainStringRejections) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  // With 0xff, which is not valid UTF-8, it shows up any handling of the answer as text.
  commands::testing::write_text(data.data() / "blob.bin", std::string("\x00\x01\xff", 3));
  struct Case {
    const char* name;
    std::string call;  // an expression giving a promise
    std::string expected;
  };
  const Case cases[] = {
      {"sync command", "morvixShell.invoke('list_projects')", R"({"ok":true,"v":[]})"},
      {"unknown command", "morvixShell.invoke('nope', {})",
       R"({"ok":false,"type":"string","v":"Command nope not found"})"},
      {"picker command from main", "morvixShell.invoke('picker_done', {result: null})",
       R"({"ok":false,"type":"string","v":")" + command_refused_text("main", "picker_done") + "\"}"},
      {"argument error", "morvixShell.invoke('load_edits', {})", ""},
      {"bytes answer",
       "morvixShell.invoke('read_file_bytes', {path: " +
           js_string_literal((data.data() / "blob.bin").string()) +
           "}).then(b => Array.from(new Uint8Array(b)))",
       R"({"ok":true,"v":[0,1,255]})"},
      {"window operation", "morvixShell.win.startDragging()", R"({"ok":true,"v":null})"},
      {"body up to the bound", "morvixShell.invoke('list_projects', {pad: 'x'.repeat(1 << 20)})",
       R"({"ok":true,"v":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = eval("try { return {ok: true, v: await " + c.call +
                           "}; } catch (e) { return {ok: false, type: typeof e, v: e}; }");
    auto value = nlohmann::json::parse(got);
    // An empty expectation leaves the wording open: only a rejection with a string is required.
    if (c.expected.empty()) {
      EXPECT_EQ(value["ok"], false) << got;
      EXPECT_EQ(value["type"], "string") << got;
    } else {
      // Compared as parsed JSON, so key order and spacing don't matter.
      EXPECT_EQ(value, nlohmann::json::parse(c.expected)) << got;
    }
  }
  // eval gives back JSON text, hence the quotes inside the expected string.
  EXPECT_EQ(eval("return morvixShell.version()"), "\"0.3.0\"");
}

TEST_F(BridgeTest, ACallBodyOverTheBoundIsRefusedWithoutReadingItAll) {
  // 16 << 20 is 16,777,216 characters of padding, sixteen times what the case above gets through.
  // A call that succeeds returns 'ok' and so fails the comparison below.
  auto got = shell->eval(
      "main",
      "try { await morvixShell.invoke('list_projects', {pad: 'x'.repeat(16 << 20)}); return 'ok'; }"
      " catch (e) { return e; }",
      120000);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(nlohmann::json::parse(*got), std::string(kMsgCallTooLarge));
}

TEST_F(BridgeTest, EventsFromAnyThreadArriveInOrderWithTheirPayloads) {
  // The listener is awaited before the sender starts, so no early tick can be missed.
  eval("window.got = []; await morvixShell.listen('tick', e => got.push([e.event, e.payload])); return 0;");
  constexpr int kCount = 300;
  auto app = shell->app();
  std::thread sender([app] {
    for (int i = 0; i < kCount; ++i)
      app->emit_event("tick", "{\"i\":" + std::to_string(i) + ",\"s\":\"</script>\\u2028\"}");
  });
  sender.join();
  // Nobody listens for this one; if it reached the tick listener, the name check at the end would
  // fail.
  app->emit_event("other", "1");
  std::string got;
  ASSERT_TRUE(shell->run_until(
      [&] {
        // Kept outside the lambda so that a timeout prints the last count seen.
        got = eval("return got.length");
        return got == std::to_string(kCount);
      },
      20000))
      << got;
  // Matching each payload's i to its index catches a lost, doubled or swapped event. The closing
  // script tag and U+2028 must come through as data, although both can break text pasted into a
  // script.
  EXPECT_EQ(
      eval("return got.every((g, i) => g[0] === 'tick' && g[1].i === i && g[1].s === '</script>\\u2028')"),
      "true");
}

}  // namespace
}  // namespace morvix::shell::testing

namespace morvix::shell::testing {
namespace {

TEST_F(BridgeTest, PagesStayOnOurSchemeOpenNoWindowsAndReadNoFiles) {
  EXPECT_EQ(eval("return window.open('morvix://app/index.html') === null"), "true");
  EXPECT_EQ(eval(R"(
    try { await fetch('file:///etc/passwd'); return 'read'; } catch (e) { return 'refused'; })"),
            "\"refused\"");
  // A foreign scheme, our own scheme with another host, and a page carried in the address itself.
  for (const char* target : {"file:///etc/passwd", "morvix://other/index.html", "data:text/html,<p>x</p>"}) {
    (void)shell->eval("main", std::string("location.href = ") + js_string_literal(target) + "; return 0;");
    // Gives a navigation time to happen; read at once, the old address would prove nothing.
    pump(500);
    EXPECT_EQ(eval("return location.href"), "\"morvix://app/index.html\"") << target;
  }
  EXPECT_FALSE(shell->app()->has_window("automation-1"));
}

}  // namespace
}  // namespace morvix::shell::testing

namespace morvix::shell::testing {
namespace {

// The web processes among this process's descendants.
std::vector<pid_t> web_processes() {
  // Walks the whole tree with a stack, since a web process need not be a direct child.
  std::vector<pid_t> found, todo = morvix::testing::children_of(::getpid());
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    // The kernel cuts comm to 15 characters, so the final "s" of WebKitWebProcess is missing.
    if (name.starts_with("WebKitWebProces")) found.push_back(pid);
    for (pid_t child : morvix::testing::children_of(pid)) todo.push_back(child);
  }
  return found;
}

// A page whose web process dies is no blank window: it is loaded again and answers as before. One
// that dies a third time within the minute is left alone rather than loaded for ever.
TEST_F(BridgeTest, APageWhoseWebProcessDiesIsLoadedAgain) {
  auto kill_web_processes = [&] {
    const std::vector<pid_t> found = web_processes();
    ASSERT_FALSE(found.empty());
    for (pid_t pid : found) ::kill(pid, SIGKILL);
    // Waiting for the page to count as unloaded matters: otherwise the caller's wait for a loaded
    // page could be met by the dead one.
    ASSERT_TRUE(shell->run_until([&] { return !shell->page_loaded("main"); }, 30000));
  };
  for (int death = 1; death <= 2; ++death) {
    SCOPED_TRACE(death);
    // A marker that only this document holds; finding it undefined later proves a fresh load.
    eval("window.before = 1; return 0;");
    kill_web_processes();
    ASSERT_TRUE(shell->run_until([&] { return shell->page_loaded("main"); }, kPageLoadMs))
        << "not loaded again";
    EXPECT_EQ(eval("return typeof window.before"), "\"undefined\"");
    EXPECT_EQ(eval("return morvixShell.invoke('list_projects')"), "[]");
  }
  kill_web_processes();
  // The page is unloaded right after the kill in any case, so only a pause can show that no reload
  // follows.
  pump(3000);
  EXPECT_FALSE(shell->page_loaded("main"));
}

}  // namespace
}  // namespace morvix::shell::testing
