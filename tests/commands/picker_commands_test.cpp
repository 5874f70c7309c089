// The picker's commands through the real table: the session's stored form, who may answer, and
// what an answer without a main window does.
#include "commands/picker_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "test_transport.h"

namespace morvix::commands {
namespace {

Answer call_from(TestTransport& t, const std::string& window, std::string command, Json args) {
  std::promise<Answer> answer;
  Call call;
  call.command = std::move(command);
  call.args = std::move(args);
  call.window = window;
  call.responder = Responder([&](Answer a) { answer.set_value(std::move(a)); });
  t.dispatcher().dispatch_or_reject(std::move(call));
  return answer.get_future().get();
}

TEST(PickerCommands, PayloadIsTheLastSessionInItsDeclaredOrder) {
  TestTransport t;
  EXPECT_EQ(call_from(t, "picker", "picker_payload", Json::object()), Answer::json_text("null"));
  auto session = std::make_shared<PickerSession>();
  session->mode = "region";
  session->origin = {-1920, 0};
  session->size = {1920, 1080};
  session->monitor_name = "左屏\"";
  session->shot = "";
  session->windows = {capture::WindowEntry{77, -5, 6, "<b>x</b>", "a.out", 400, 300}};
  session->stacking = {78, 77};
  t.app()->state().picker_session.with([&](auto& slot) { slot = session; });
  const std::string expected =
      R"({"mode":"region","origin":[-1920,0],"size":[1920,1080],"monitor_name":"左屏\"","shot":"",)"
      R"("windows":[{"hwnd":77,"x":-5,"y":6,"title":"<b>x</b>","app":"a.out","width":400,"height":300}],)"
      R"("stacking":[78,77]})";
  // Read twice: the session stays in its slot.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call_from(t, "picker", "picker_payload", Json::object()), Answer::json_text(expected));
}

TEST(PickerCommands, AnswersComeOnlyFromThePickerWindow) {
  struct Case {
    const char* window;
    const char* command;
    Json args;
    Answer expected;
  };
  const Case cases[] = {
      {"main", "picker_done", Json{{"result", nullptr}},
       Answer::error("Command picker_done not allowed on window main")},
      {"automation-1", "picker_cancel", Json::object(),
       Answer::error("Command picker_cancel not allowed on window automation-1")},
      // Without a main window nothing is sent, and the answer is still null.
      {"picker", "picker_done", Json{{"result", Json{{"kind", "window"}}}}, Answer::json_text("null")},
      {"picker", "picker_cancel", Json::object(), Answer::json_text("null")},
  };
  for (const Case& c : cases) {
    TestTransport t;
    SCOPED_TRACE(std::string(c.window) + " " + c.command);
    EXPECT_EQ(call_from(t, c.window, c.command, c.args), c.expected);
    EXPECT_TRUE(t.events().empty());
  }
  TestTransport t;
  EXPECT_EQ(call_from(t, "picker", "picker_done", Json::object()).kind, Answer::Kind::Error)
      << "a result is required";
}

TEST(PickerCommands, MonitorByNameElseTheFirst) {
  const std::vector<capture::MonitorEntry> monitors = {{0, 0, 0, "A", 1920, 1080, true},
                                                       {1920, 0, 1, "B", 1280, 720, false},
                                                       {0, 1080, 2, "B", 800, 600, false}};
  EXPECT_EQ(choose_monitor(monitors, "B").x, 1920) << "the first of two with the same name";
  EXPECT_EQ(choose_monitor(monitors, "nope").name, "A");
  EXPECT_EQ(choose_monitor(monitors, "").name, "A");
}

}  // namespace
}  // namespace morvix::commands
