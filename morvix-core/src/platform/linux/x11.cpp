#include "platform/linux/x11.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "morvix/common/warn.h"

namespace morvix::platform::x11 {

namespace {
thread_local ErrorTrap* current_trap = nullptr;
thread_local Display* current_trap_display = nullptr;
}  // namespace

struct TrapAccess {
  static void record(ErrorTrap* trap, int code) {
    if (trap->code_ == 0) trap->code_ = code;
  }
};

namespace {

int on_x_error(Display* display, XErrorEvent* event) {
  // Errors are reported to the trap of the thread that made the request; anything else is logged
  // and ignored, never fatal.
  if (current_trap != nullptr && current_trap_display == display) {
    TrapAccess::record(current_trap, event->error_code);
    return 0;
  }
  char text[128] = {0};
  XGetErrorText(display, event->error_code, text, sizeof text);
  warn(std::string(kWarningPrefix) + "X 错误 " + text + "（请求 " + std::to_string(event->request_code) +
       "）");
  return 0;
}

int on_io_error(Display*) {
  // The connection to the server is gone; Xlib exits after this returns. There is nothing sound
  // left to do for the threads that use it, so say why before the process ends.
  warn(std::string(kWarningPrefix) + "与 X 服务器的连接已断开");
  return 0;
}

}  // namespace

void install_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

void Connection::Closer::operator()(Display* d) const {
  if (d != nullptr) XCloseDisplay(d);
}

Result<Connection> Connection::open(const char* name) {
  install_error_handlers();
  Display* d = XOpenDisplay(name);
  if (d == nullptr) {
    const char* shown = name != nullptr ? name : std::getenv("DISPLAY");
    return fail("无法连接 X 服务器 " + std::string(shown != nullptr ? shown : "(DISPLAY 未设置)"));
  }
  return Connection(d);
}

namespace {

// XSync, left out when the server has answered every request sent so far: a reply comes after the
// errors of all earlier requests, which Xlib has handed to the error handler by then. A grab (one
// request with a reply) then costs one round trip, not four.
void sync_unanswered(Display* d) {
  XLockDisplay(d);
  const bool answered = XNextRequest(d) - 1 == LastKnownRequestProcessed(d);
  XUnlockDisplay(d);
  if (!answered) XSync(d, False);
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : display_(display), outer_(current_trap) {
  sync_unanswered(display_);  // errors of earlier requests are not ours
  current_trap = this;
  current_trap_display = display_;
}

ErrorTrap::~ErrorTrap() {
  sync_unanswered(display_);
  current_trap = outer_;
  current_trap_display = outer_ != nullptr ? outer_->display_ : nullptr;
}

int ErrorTrap::sync_and_check() {
  sync_unanswered(display_);
  return code_;
}

std::string ErrorTrap::text() const {
  if (code_ == 0) return {};
  char buf[128] = {0};
  XGetErrorText(display_, code_, buf, sizeof buf);
  return buf;
}

}  // namespace morvix::platform::x11
