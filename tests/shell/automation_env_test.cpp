// --automation: WebKit's own WebDriver server starts the program, finds the main window's page as
// the session's first window, gets new windows as further handles, and the program ends with the
// session. The page tests are built on exactly this.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "shell_helpers.h"

namespace morvix::shell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One WebDriver request through curl; the answer's "value", or null when none came in time.
nlohmann::json webdriver(int port, const std::string& method, const std::string& path,
                         const std::string& body = "") {
  std::vector<std::string> argv = {
      "curl", "-s", "--max-time", "30", "-X", method, "http://127.0.0.1:" + std::to_string(port) + path};
  if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", body});
  std::string out = run_text(argv);
  auto v = nlohmann::json::parse(out, nullptr, false);
  return v.is_discarded() ? nlohmann::json() : v["value"];
}

int free_port() {
  // The kernel's choice for a socket bound to port 0 is free now and stays so long enough here.
  std::string out = run_text(
      {"python3", "-c", "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])"});
  return std::atoi(out.c_str());
}

// Whether the driver `driver` still has the program as its child (the driver starts it; another
// test's program elsewhere on the machine is not this one).
bool program_running(pid_t driver, const std::string& binary) {
  return !run_text({"pgrep", "-P", std::to_string(driver), "-f", "-x", binary + " --automation"}).empty();
}

TEST(Automation, WebDriverDrivesTheMainWindowAndTheProgramEndsWithTheSession) {
  commands::testing::TempDir data;
  const int port = free_port();
  process::SpawnOptions o;
  o.argv = {"WebKitWebDriver", "--port=" + std::to_string(port)};
  o.env = {{"LOCALAPPDATA", data.path().string()}, {"GSETTINGS_BACKEND", "memory"}};
  auto driver = process::Child::spawn(o);
  ASSERT_TRUE(driver) << driver.error().message();
  ASSERT_TRUE(eventually([&] { return !webdriver(port, "GET", "/status").is_null(); }, 60s, 50ms))
      << "WebKitWebDriver never answered";

  const std::string binary = (fs::path(MORVIX_BINARY_DIR) / "app" / "morvix").string();
  nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch",
         {{"browserName", "Morvix"},
          {"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
  auto session = webdriver(port, "POST", "/session", caps.dump());
  ASSERT_TRUE(session.contains("sessionId")) << session.dump();
  const std::string s = "/session/" + session["sessionId"].get<std::string>();
  EXPECT_EQ(session["capabilities"]["browserName"], "Morvix");

  EXPECT_EQ(webdriver(port, "GET", s + "/url"), "morvix://app/index.html");
  EXPECT_EQ(webdriver(port, "POST", s + "/execute/sync",
                      R"J({"script":"return morvixShell.version()","args":[]})J"),
            "0.3.0");
  EXPECT_EQ(
      webdriver(
          port, "POST", s + "/execute/async",
          R"J({"script":"morvixShell.invoke('list_projects').then(arguments[0], arguments[0])","args":[]})J"),
      nlohmann::json::array());
  EXPECT_EQ(webdriver(port, "GET", s + "/window/handles").size(), 1u);
  EXPECT_EQ(webdriver(port, "POST", s + "/window/new", "{}")["type"], "window");
  EXPECT_EQ(webdriver(port, "GET", s + "/window/handles").size(), 2u);
  EXPECT_TRUE(program_running(driver->pid(), binary));

  webdriver(port, "DELETE", s);
  EXPECT_TRUE(eventually([&] { return !program_running(driver->pid(), binary); }, 60s, 50ms))
      << "the program outlived its session";
  driver->kill();
}

}  // namespace
}  // namespace morvix::shell::testing
