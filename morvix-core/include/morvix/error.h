// Error values and Result<T>: every fallible operation returns one.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

// The root namespace, not morvix::common: every module uses these names unqualified.
namespace morvix {

// A message and an optional chain of causes ("启动 ffmpeg 失败：/usr/bin/ffmpeg" caused by
// "No such file or directory"). Job end events show `message` alone; `full()` is for logs.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The message followed by each cause: "a: b: c".
  std::string full() const;
  // This error as the cause of a new one.
  Error context(std::string message) const& { return Error(std::move(message), *this); }
  Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

  // The text of an errno value, e.g. "No such file or directory".
  static Error from_errno(int err);
  // `message` with the errno text as its cause.
  static Error from_errno(std::string message, int err);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A class rather than an alias so that a dropped Result is a compile error (-Werror=unused-result):
// an ignored failure is how errors go unreported. Write (void) only where failing is harmless.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Wraps a failed result's error as the cause of `message`.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::move(message)));
  return r;
}

}  // namespace morvix

// MORVIX_TRY(expr): yields the value of a Result, or returns its error from the enclosing function.
// The operand is taken by value: a named Result is copied and stays usable; pass std::move(r) to
// hand it over.
#define MORVIX_TRY(...)                                                                     \
  ({                                                                                        \
    auto morvix_try_result_ = (__VA_ARGS__);                                                \
    if (!morvix_try_result_) return std::unexpected(std::move(morvix_try_result_).error()); \
    *std::move(morvix_try_result_);                                                         \
  })

// MORVIX_TRY_CTX(expr, message): as MORVIX_TRY, but a failure returns Error(message, cause).
// `message` is evaluated only on failure.
#define MORVIX_TRY_CTX(expr, message)                                                                       \
  ({                                                                                                        \
    auto morvix_try_result_ = (expr);                                                                       \
    if (!morvix_try_result_)                                                                                \
      return std::unexpected(::morvix::Error(std::string(message), std::move(morvix_try_result_).error())); \
    *std::move(morvix_try_result_);                                                                         \
  })
