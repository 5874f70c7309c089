/*
 * Checks how the dispatcher finds a command, reads its arguments from JSON and turns the body's
 * outcome into an Answer. Probe commands registered on a TestTransport echo their arguments, fail
 * or throw, so the answers show the reading rules directly. Further tests call read_arg without a
 * dispatcher, run async bodies that block through run_blocking, and check that AppState aborts
 * when a second slot is locked inside the first.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <future>
#include <stdexcept>

#include "commands/app_state.h"
#include "commands/test_transport.h"

namespace morvix::commands {
namespace {

using Kind = Answer::Kind;

// A dispatcher with probe bodies that echo what they read, so the reading rules show directly.
class ProbeTable : public ::testing::Test {
 protected:
  ProbeTable() : t_(false) {
    Dispatcher& d = t_.dispatcher();
    // The arg list at the end pairs with the lambda's parameters by position, and its order is the
    // order in which faults are reported: s, os, b, ob, n, list, any.
    d.add_sync(
        "probe_kinds",
        [](Context&, std::string s, std::optional<std::string> os, bool b, std::optional<bool> ob, double n,
           std::vector<std::string> list, Json any) -> Result<Reply> {
          // An empty optional is echoed as null, so an absent key and an explicit null give the
          // same output. n has become a double by now, so an input of 3600 comes back as 3600.0.
          Json out = Json::array(
              {s, os ? Json(*os) : Json(nullptr), b, ob ? Json(*ob) : Json(nullptr), n, list, any});
          return Reply::json(out);
        },
        arg<std::string>("s"), arg<std::optional<std::string>>("os"), arg<bool>("b"),
        arg<std::optional<bool>>("ob"), arg<double>("n"), arg<std::vector<std::string>>("list"),
        arg<Json>("any"));
    // A successful Status carries no value, and the page receives the JSON text null.
    d.add_sync("probe_none", [](Context&) -> Status { return {}; });
    d.add_sync("probe_fails", [](Context&) -> Status { return fail("当前没有录制"); });
    // The exception doesn't escape the call: its what() text becomes the error answer, just as a
    // returned failure's text does.
    d.add_sync("probe_throws", [](Context&) -> Status { throw std::runtime_error("boom"); });
  }
  TestTransport t_;
};

TEST_F(ProbeTable, ReadsArgumentsInOrderAndTheFirstFailureDecides) {
  // The valid base that the rows vary. n is deliberately an integer, and extra is a key that the
  // command doesn't declare.
  const Json full = {{"s", "a"},  {"os", "b"},     {"b", true},      {"ob", false},
                     {"n", 3600}, {"list", {"x"}}, {"any", nullptr}, {"extra", 1}};
  // Works on a copy of full, so changes in one row don't leak into the next. It can set a key to
  // null but not remove it; without does that.
  auto with = [&](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json j = full;
    for (auto& [k, v] : changes) j[k] = v;
    return j;
  };
  auto without = [&](const char* key) {
    Json j = full;
    j.erase(key);
    return j;
  };
  struct Case {
    const char* name;
    Json args;
    Answer expected;
  };
  const std::string pre = "invalid args `";
  // The last row breaks two arguments at once: b is 1 and n is null. Only b is named, because it
  // is read before n and reading stops at the first failure.
  const Case cases[] = {
      {"all given, integer number, extra key ignored", full,
       Answer::json_text(R"(["a","b",true,false,3600.0,["x"],null])")},
      {"optional absent and null are alike", with({{"os", nullptr}, {"ob", nullptr}}),
       Answer::json_text(R"(["a",null,true,null,3600.0,["x"],null])")},
      {"optionals absent",
       [&] {
         Json j = without("os");
         j.erase("ob");
         return j;
       }(),
       Answer::json_text(R"(["a",null,true,null,3600.0,["x"],null])")},
      {"empty object: first required key", Json::object(),
       Answer::error(
           "invalid args `s` for command `probe_kinds`: command probe_kinds missing required key s")},
      {"not an object counts as absent", Json::array({1, 2}),
       Answer::error(
           "invalid args `s` for command `probe_kinds`: command probe_kinds missing required key s")},
      {"required null", with({{"s", nullptr}}),
       Answer::error("invalid args `s` for command `probe_kinds`: invalid type: null, expected a string")},
      {"text given a number", with({{"s", 5}}),
       Answer::error(
           "invalid args `s` for command `probe_kinds`: invalid type: integer `5`, expected a string")},
      {"optional text of the wrong type", with({{"os", true}}),
       Answer::error(
           "invalid args `os` for command `probe_kinds`: invalid type: boolean `true`, expected a string")},
      {"boolean given a text", with({{"b", "yes"}}),
       Answer::error(
           "invalid args `b` for command `probe_kinds`: invalid type: string \"yes\", expected a boolean")},
      {"number given a text", with({{"n", "1"}}),
       Answer::error("invalid args `n` for command `probe_kinds`: invalid type: string \"1\", expected f64")},
      {"list element of the wrong type", with({{"list", Json::array({"x", 2.5})}}),
       Answer::error("invalid args `list` for command `probe_kinds`: invalid type: floating point `2.5`, "
                     "expected a string")},
      {"list given a map", with({{"list", Json::object()}}),
       Answer::error(
           "invalid args `list` for command `probe_kinds`: invalid type: map, expected a sequence")},
      {"any value missing", without("any"),
       Answer::error(
           "invalid args `any` for command `probe_kinds`: command probe_kinds missing required key any")},
      {"earlier failure wins over a later one", with({{"b", 1}, {"n", nullptr}}),
       Answer::error(
           "invalid args `b` for command `probe_kinds`: invalid type: integer `1`, expected a boolean")},
  };
  for (const auto& c : cases) {
    // Each row invokes the command twice, once for the body and once for the kind. That works
    // because probe_kinds only echoes its input and keeps no state.
    EXPECT_EQ(t_.invoke("probe_kinds", c.args).body, c.expected.body) << c.name;
    EXPECT_EQ(t_.invoke("probe_kinds", c.args).kind, c.expected.kind) << c.name;
  }
}

TEST_F(ProbeTable, NamesMatchExactlyAndBodiesAnswerAsTheyStand) {
  struct Case {
    const char* command;
    Answer expected;
  };
  // Lookup ignores neither case nor a trailing space, and a prefix such as probe doesn't match.
  // The refused name is repeated unchanged, hence the two spaces in the third row.
  const Case cases[] = {
      {"probe_none", Answer::json_text("null")},
      {"Probe_none", Answer::error("Command Probe_none not found")},
      {"probe_none ", Answer::error("Command probe_none  not found")},
      {"probe", Answer::error("Command probe not found")},
      {"probe_fails", Answer::error("当前没有录制")},
      {"probe_throws", Answer::error("boom")},
  };
  for (const auto& c : cases) EXPECT_EQ(t_.invoke(c.command), c.expected) << c.command;
  // Called directly, dispatch reports an unregistered name through its false return value.
  EXPECT_FALSE(t_.dispatcher().dispatch(Call{"nope", Json::object(), false, "main", Responder()}));
}

TEST_F(ProbeTable, BytesPayloadIsRefusedAtTheFirstKey) {
  // s is the first declared argument, so the refusal names it.
  EXPECT_EQ(
      t_.invoke("probe_kinds", Json(), true),
      Answer::error("invalid args `s` for command `probe_kinds`: command probe_kinds expected a value for "
                    "key s but the IPC call used a bytes payload"));
  // A command without arguments reads no key, so a bytes payload doesn't stop it.
  EXPECT_EQ(t_.invoke("probe_none", Json(), true), Answer::json_text("null"));
}

TEST(ReadArg, GivesThePageTextOutsideACommand) {
  // One number, one null and one text are enough to try each type below against a fitting and an
  // unfitting value.
  Call call{"prepare_preview", Json{{"source", 5}, {"flag", nullptr}, {"name", "x"}}};
  EXPECT_EQ(
      read_arg<std::string>(call, "path").error().message(),
      "invalid args `path` for command `prepare_preview`: command prepare_preview missing required key path");
  EXPECT_EQ(
      read_arg<std::string>(call, "source").error().message(),
      "invalid args `source` for command `prepare_preview`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_arg<bool>(call, "flag").error().message(),
            "invalid args `flag` for command `prepare_preview`: invalid type: null, expected a boolean");
  // The same 5 that was refused as a string is accepted as a double.
  EXPECT_EQ(read_arg<double>(call, "source").value(), 5.0);
  // For Json, null is a value like others; only a missing key fails, as the probe_kinds rows show.
  EXPECT_EQ(read_arg<Json>(call, "flag").value(), Json(nullptr));
  EXPECT_FALSE(read_arg<std::optional<std::string>>(call, "flag").value().has_value());
  EXPECT_FALSE(read_arg<std::optional<std::string>>(call, "absent").value().has_value());
  EXPECT_EQ(read_arg<std::optional<std::string>>(call, "name").value(), "x");
  // Being optional excuses absence and null, not a wrong type.
  EXPECT_EQ(
      read_arg<std::optional<std::string>>(call, "source").error().message(),
      "invalid args `source` for command `prepare_preview`: invalid type: integer `5`, expected a string");
  // The args still hold name as "x", yet the flag decides first, even for an optional argument.
  call.bytes_payload = true;
  EXPECT_EQ(
      read_arg<std::optional<std::string>>(call, "name").error().message(),
      "invalid args `name` for command `prepare_preview`: command prepare_preview expected a value for key "
      "name but the IPC call used a bytes payload");
}

// Each task blocks until the other arrives, so running them one after the other would leave the
// first waiting forever.
TEST(AsyncCommands, TwoTasksThatWaitForEachOtherBothFinish) {
  TestTransport t(false);
  // The registered lambda holds its own shared_ptr copy, so the barrier lives as long as the
  // command that uses it.
  auto meet = std::make_shared<std::barrier<>>(2);
  t.dispatcher().add_async(
      "meet",
      [meet](Context& ctx, std::string who) -> Result<Reply> {
        // The inner lambda captures by reference, which relies on run_blocking handing back the
        // result before this body returns.
        auto r = ctx.run_blocking([&] {
          meet->arrive_and_wait();
          return who;
        });
        if (!r) return std::unexpected(r.error());
        return Reply::json(Json(*r));
      },
      arg<std::string>("who"));
  std::promise<Answer> a, b;
  t.invoke_async("meet", {{"who", "a"}}, [&](Answer x) { a.set_value(x); });
  t.invoke_async("meet", {{"who", "b"}}, [&](Answer x) { b.set_value(x); });
  auto fa = a.get_future(), fb = b.get_future();
  // A bounded wait makes a deadlock show up as a failed check; get() alone would block without
  // end.
  ASSERT_EQ(fa.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fa.get(), Answer::json_text("\"a\""));
  EXPECT_EQ(fb.get(), Answer::json_text("\"b\""));
  EXPECT_TRUE(t.app()->wait_jobs_idle(20000));
}

TEST(AsyncCommands, RunBlockingTurnsAThrowIntoTheFailureText) {
  TestTransport t(false);
  t.dispatcher().add_async("grab", [](Context& ctx) -> Result<Reply> {
    // The explicit int return type is needed, since a lambda that only throws would deduce void.
    // The exception arrives as r.error(), so the body can still put its own words before "display
    // gone".
    auto r = ctx.run_blocking([]() -> int { throw std::runtime_error("display gone"); });
    if (!r) return fail("抓取失败：" + r.error().message());
    return Reply::null();
  });
  EXPECT_EQ(t.invoke("grab"), Answer::error("抓取失败：display gone"));
}

TEST(AppStateDeathTest, SecondLockWhileHoldingOneAborts) {
  AppState state;
  // The two slots are different, and nesting them still aborts. The statement runs in a child
  // process, so this process's state stays unlocked for the checks that follow.
  EXPECT_DEATH(state.recording.with([&](auto&) { state.export_cancel.with([](auto&) {}); }),
               "second slot lock");
  // One after the other is fine.
  state.recording.with([](auto& s) { s = std::make_shared<RecordingSession>(); });
  // with passes on the lambda's return value, and the session stored by the previous call is still
  // there.
  EXPECT_TRUE(state.recording.with([](auto& s) { return s != nullptr; }));
  state.export_cancel.with([](auto&) {});
}

}  // namespace
}  // namespace morvix::commands
