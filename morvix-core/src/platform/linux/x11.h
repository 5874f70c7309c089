// Shared X11 plumbing for the Linux platform layer: one connection per thread that talks to the
// server, and a process-wide error handler that never exits the process.
#pragma once

#include <memory>
#include <string>

#include "morvix/error.h"

typedef struct _XDisplay Display;

namespace morvix::platform::x11 {

// Installs the process-wide X error and IO-error handlers once. Xlib's defaults end the process
// on a BadMatch from a grab that runs off the screen or a window that has just closed.
void install_error_handlers();

// An owned connection (XOpenDisplay of $DISPLAY, or `name`).
class Connection {
 public:
  static Result<Connection> open(const char* name = nullptr);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;
  Display* get() const { return display_.get(); }

 private:
  struct Closer {
    void operator()(Display* d) const;
  };
  explicit Connection(Display* d) : display_(d) {}
  std::unique_ptr<Display, Closer> display_;
};

// Catches the X errors raised on `display` while it lives (on this thread). `sync_and_check()`
// flushes the requests sent so far and reports the first error caught since construction.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // 0 when no error arrived, else the X error code (BadMatch = 8, BadWindow = 3, ...).
  int sync_and_check();
  // A short text for the first error ("BadWindow (invalid Window parameter)"), empty when none.
  std::string text() const;

 private:
  Display* display_;
  ErrorTrap* outer_;
  int code_ = 0;
  friend struct TrapAccess;
};

}  // namespace morvix::platform::x11
