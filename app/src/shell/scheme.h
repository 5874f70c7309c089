// How the morvix:// scheme answers a request, decided without any web view: the embedded pages
// under morvix://app/<path>, the bridge's calls under morvix://app/__ipc/<command> and
// morvix://app/__shell/<operation>, and the data folder's files the pages stream under
// morvix://app/__file/<path under the data folder>. The web-view glue (shell.cpp) only moves bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvix/version.h"

namespace morvix::shell {

inline constexpr std::string_view kScheme = "morvix";
inline constexpr std::string_view kOrigin = "morvix://app";
inline constexpr std::string_view kIpcHeader = "X-Morvix-IPC";
inline constexpr std::string_view kVersion = morvix::kVersion;  // the build's version
inline constexpr std::string_view kMsgCallTooLarge = "IPC request body over 16 MiB";

// Pages may load their own files and scripts, inline styles,
// images from data: and blob:, videos from blob: and from `media_origin` (the loopback media
// server's, when one runs); nothing from elsewhere and no frames.
std::string content_security_policy(std::string_view media_origin = {});

// An embedded file by its path under ui/ ("index.html", "assets/x.jpg").
std::optional<std::string_view> find_page_file(std::string_view path);
// An embedded icon by its file name under icons/ ("32x32.png").
std::optional<std::string_view> find_icon(std::string_view name);
// The Content-Type of a file by its extension; texts carry "; charset=utf-8".
std::string content_type_for(std::string_view path);

struct SchemeRequest {
  std::string_view method;  // "GET", "POST", ...
  std::string_view uri;
  std::optional<std::string_view> ipc_header;  // X-Morvix-IPC
  // The Origin header; WebKit leaves it out of same-origin calls to its own scheme, so then the
  // origin of the page the calling view shows.
  std::optional<std::string_view> origin;
};

struct Route {
  enum class Kind { File, Command, WindowOp, DataFile, Refused };
  Kind kind = Kind::Refused;
  int status = 200;
  std::string name;  // the file's path (DataFile: under the data folder), the command or the window operation
  std::string_view body;     // File: the embedded bytes
  std::string content_type;  // File: its type
  std::string text;          // Refused: why, as plain text
};

Route route_request(const SchemeRequest& request);

// What a Range header asks of a file of `size` bytes. Only one range of bytes is served; any other
// form (several ranges, another unit, a malformed header) gets the whole file, as a server may.
struct ByteRange {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  uint64_t first = 0, last = 0;  // Part: both included
};
ByteRange parse_range(std::optional<std::string_view> header, uint64_t size);

// Percent-decoding; nothing when an escape is broken or decodes to NUL.
std::optional<std::string> percent_decode(std::string_view in);

// "scheme://host" of an absolute URI, or nothing.
std::optional<std::string> origin_of(std::string_view uri);

// Which commands a window's pages may call: the picker only its own four, every other window
// all the rest.
bool command_allowed(std::string_view window, std::string_view command);
std::string command_refused_text(std::string_view window, std::string_view command);

}  // namespace morvix::shell
