// A blocking HTTPS GET over libcurl whose body is pulled by the caller in reads of its own size.
// https only (redirects too), peer and host checks always on, a connect limit and a stall limit,
// so no server can hold a caller for ever.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvix/error.h"

namespace morvix::net {

struct GetOptions {
  // Empty: the system's trust store. Otherwise a PEM file whose certificates are trusted instead;
  // only tests set it (a loopback server's CA).
  std::filesystem::path ca_file{};
  // true: a status of 400 or higher fails open() with the client's error text. false: any status
  // comes back through status() and the caller decides.
  bool fail_on_http_error = true;
  // An Accept header for the request; empty sends the client's default.
  std::string accept{};
  // Set from any thread to abort the transfer: open() and read() then fail with kCancelled within
  // a fraction of a second, even while the server sends nothing. May be null.
  const std::atomic<bool>* cancel = nullptr;
};

// The error text of a transfer ended by `GetOptions::cancel`.
inline constexpr std::string_view kCancelled = "transfer cancelled";

class HttpsGet {
 public:
  // Sends the request and waits for the final response (redirects followed). A TLS or connection
  // failure fails here with the client's error text.
  static Result<std::unique_ptr<HttpsGet>> open(const std::string& url, const GetOptions& options);
  static Result<std::unique_ptr<HttpsGet>> open(const std::string& url,
                                                const std::filesystem::path& ca_file) {
    return open(url, GetOptions{.ca_file = ca_file});
  }
  ~HttpsGet();
  HttpsGet(const HttpsGet&) = delete;
  HttpsGet& operator=(const HttpsGet&) = delete;

  // The final response's status code.
  long status() const;
  // A header of the final response, by name (any letter case).
  std::optional<std::string> header(const char* name) const;
  // Blocks until at least one byte of the body is there; 0 at its end.
  Result<size_t> read(char* buf, size_t cap);
  // The rest of the body, refused with "response body exceeds {} bytes" beyond `max_bytes`.
  Result<std::string> read_all(size_t max_bytes);

 private:
  struct Impl;
  explicit HttpsGet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One whole response: its status and body (at most `max_bytes`).
struct Response {
  long status = 0;
  std::string body;
};
Result<Response> get(const std::string& url, const GetOptions& options, size_t max_bytes);

}  // namespace morvix::net
