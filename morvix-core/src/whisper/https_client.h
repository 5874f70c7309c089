// A blocking HTTPS GET over libcurl whose body is pulled by the caller in reads of its own size.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvix/error.h"

namespace morvix::whisper {

class HttpsGet {
 public:
  // Sends the request and waits for the final response (redirects followed, https only). A status
  // of 400 or higher, a TLS or connection failure fails here with the client's error text.
  // `ca_file` empty: the system's trust store.
  static Result<std::unique_ptr<HttpsGet>> open(const std::string& url, const std::filesystem::path& ca_file);
  ~HttpsGet();
  HttpsGet(const HttpsGet&) = delete;
  HttpsGet& operator=(const HttpsGet&) = delete;

  // A header of the final response, by name (any letter case).
  std::optional<std::string> header(const char* name) const;
  // Blocks until at least one byte of the body is there; 0 at its end.
  Result<size_t> read(char* buf, size_t cap);

 private:
  struct Impl;
  explicit HttpsGet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvix::whisper
