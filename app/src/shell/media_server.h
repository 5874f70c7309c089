// The loopback HTTP server the pages' <video> elements stream the data folder's videos from.
// WebKit's media player refuses the app's own scheme, and a blob would hold a whole take in the
// web process; this server answers byte ranges read from the file as the player asks for them.
//
// It listens on 127.0.0.1 at a port the system picks, on a thread and main context of its own
// (never the windows' thread). Every address carries this run's random 256-bit token; a request
// without it, for another Host than 127.0.0.1:PORT (DNS rebinding) or from a foreign Origin is
// refused. Files are opened by the same rule as the scheme's (commands::open_data_file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvix/error.h"

namespace morvix::shell {

class MediaServer {
 public:
  // Starts listening; `page_origin` is the one Origin besides none that may ask for files, and
  // the one the answers allow to read them (the pages upload the pictures as textures).
  static Result<std::unique_ptr<MediaServer>> start(std::string page_origin);
  // Stops listening, closes every connection (also mid-answer) and joins the thread.
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT", what the pages' media-src allows.
  const std::string& origin() const;
  // The address of `path`, a file inside the data folder; nothing for one elsewhere.
  std::optional<std::string> url_of(const std::filesystem::path& path) const;

  struct Impl;

 private:
  explicit MediaServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvix::shell
