// The desktop shell: GTK 3 windows with WebKitGTK views showing the embedded pages, the bridge
// to the command dispatcher, the global hot key and the folder dialog. Nothing here names a GTK
// or WebKit type; those stay inside app/src/shell/*.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/app.h"
#include "morvix/error.h"

namespace morvix::shell {

inline constexpr std::string_view kHotkeyText = "ctrl+shift+r";
inline constexpr std::string_view kMsgHotkeyText = "注册全局热键失败";
inline constexpr std::string_view kMsgStartFailed = "Morvix 启动失败：";
inline constexpr std::string_view kMsgContextThread = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kAutomationFlag = "--automation";
inline constexpr int kStartFailedCode = 101;

struct Options {
  // WebDriver may drive the windows (the page tests); without it none of that exists.
  bool automation = false;
  std::string hotkey_text = std::string(kHotkeyText);
  // Runs when the last window is gone. The default flushes the standard streams and ends the
  // process with _exit(0), so detached job threads never meet static destructors.
  std::function<void()> on_last_window;
};

Options parse_args(int argc, char** argv);

// Start-up and the event loop. Returns only when start-up fails, with the exit code, after
// writing the reason to standard error.
int run(Options options);

// The running shell, for the tests of the shell itself. At most one per process.
class Shell {
 public:
  // Start-up up to the event loop. Fails with the text `run` would print.
  static Result<std::unique_ptr<Shell>> start(Options options);
  ~Shell();
  commands::AppHandle app() const;
  // Runs the event loop until `done` answers true or `timeout_ms` passed; gives `done()`.
  bool run_until(const std::function<bool()>& done, int timeout_ms);
  // Runs `body` in the window's page as the body of an async function and gives what it returns
  // (awaited) as JSON text; a rejection is the failure. The loop runs meanwhile.
  Result<std::string> eval(std::string_view label, std::string_view body, int timeout_ms = 10000);
  // True once the window's page has finished loading.
  bool page_loaded(std::string_view label) const;
  // How many folder dialogs are open now.
  int open_dialogs() const;

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvix::shell
