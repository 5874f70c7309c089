#include "morvix/error.h"

#include <cstring>

namespace morvix {

std::string Error::full() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(text);
}

Error Error::from_errno(std::string message, int err) { return Error(std::move(message), from_errno(err)); }

}  // namespace morvix
