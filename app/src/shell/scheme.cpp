/*
 * Turns a request's URI, method and two headers into a Route that the GTK side then carries out;
 * nothing here opens a file or runs a command. route_request strips the prefix and the query,
 * decodes the path, then tries calls, data files and embedded pages in that order. handle_scheme
 * fills the request, deriving a missing Origin through origin_of, and later steps come back for
 * command_allowed and parse_range. The functions share only constants, so they can be tested
 * without a window.
 */
#include "shell/scheme.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "commands/data_files.h"

namespace morvix::shell {

namespace {

constexpr std::string_view kPrefix = "morvix://app/";
constexpr std::string_view kIpcPath = "__ipc/";
constexpr std::string_view kShellPath = "__shell/";
// Exclusive both ways: a name added here is also taken away from every other window.
constexpr std::array<std::string_view, 4> kPickerCommands = {"picker_payload", "picker_shot", "picker_done",
                                                             "picker_cancel"};
// handle_window_op answers 200 before it compares names, so a name added here needs a branch there
// or the call succeeds and does nothing.
constexpr std::array<std::string_view, 4> kWindowOps = {"minimize", "toggle_maximize", "close",
                                                        "start_dragging"};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Route refused(int status, std::string text) {
  Route r;
  r.kind = Route::Kind::Refused;
  r.status = status;
  r.text = std::move(text);
  return r;
}

// A call counts only when our own page makes it: a POST carrying the bridge's header, from our
// origin. A link, a form or another site's page can make none of the three.
std::optional<Route> refuse_foreign_call(const SchemeRequest& req) {
  // The header and the origin are optionals, and an empty one compares unequal to any text, so a
  // missing value is refused like a wrong one.
  if (req.method != "POST") return refused(405, "IPC calls must be POST");
  if (req.ipc_header != "1") return refused(403, "missing IPC header");
  if (req.origin != kOrigin) return refused(403, "IPC calls are accepted only from " + std::string(kOrigin));
  return std::nullopt;
}

}  // namespace

// Decodes in one pass, so "%252F" becomes "%2F" and not "/"; a "+" stays a plus.
std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must exist: "%41" has size 3 and passes at i = 0 (2 < 3), "%4" has size 2 and
    // fails.
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string content_security_policy(std::string_view media_origin) {
  std::string media = "'self' blob:";
  // The leading space separates the origin from blob: in the source list.
  if (!media_origin.empty()) media += " " + std::string(media_origin);
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; media-src " +
         media +
         "; connect-src 'self' blob:; font-src 'self' data:; "
         "frame-src 'none'; frame-ancestors 'none'; object-src 'none'; base-uri 'self'; form-action 'none'";
}

std::string content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, type;
    bool text;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html", true},         {".js", "text/javascript", true},
      {".mjs", "text/javascript", true},    {".css", "text/css", true},
      {".json", "application/json", true},  {".svg", "image/svg+xml", true},
      {".txt", "text/plain", true},         {".png", "image/png", false},
      {".jpg", "image/jpeg", false},        {".jpeg", "image/jpeg", false},
      {".gif", "image/gif", false},         {".webp", "image/webp", false},
      {".ico", "image/x-icon", false},      {".woff2", "font/woff2", false},
      {".woff", "font/woff", false},        {".ttf", "font/ttf", false},
      {".wasm", "application/wasm", false}, {".mp4", "video/mp4", false},
  };
  for (const Type& t : kTypes) {
    // The dot is part of the match, so "a.json" is not taken for ".js". Case counts: "A.PNG" falls
    // through to the octet-stream type.
    if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) {
      return std::string(t.type) + (t.text ? "; charset=utf-8" : "");
    }
  }
  return "application/octet-stream";
}

Route route_request(const SchemeRequest& req) {
  if (!req.uri.starts_with(kPrefix)) return refused(404, "Not Found");
  std::string_view raw = req.uri.substr(kPrefix.size());
  // The query and the fragment never choose a file.
  raw = raw.substr(0, raw.find_first_of("?#"));
  // Decoded only after the cut, so an escaped "%3F" stays part of the file name, and before the
  // prefix tests, so an escaped spelling of "__ipc/" still meets the call checks.
  auto path = percent_decode(raw);
  if (!path) return refused(400, "Bad Request");

  for (auto [prefix, kind] :
       {std::pair{kIpcPath, Route::Kind::Command}, std::pair{kShellPath, Route::Kind::WindowOp}}) {
    if (!path->starts_with(prefix)) continue;
    if (auto r = refuse_foreign_call(req)) return *r;
    Route route;
    route.kind = kind;
    route.name = path->substr(prefix.size());
    if (route.name.empty()) return refused(404, "Not Found");
    // Window operations are checked by name here; a command name passes unchecked and is judged in
    // handle_call, where the calling window is known.
    if (kind == Route::Kind::WindowOp) {
      bool known = false;
      for (auto op : kWindowOps) known = known || op == route.name;
      if (!known) return refused(404, "Not Found");
    }
    return route;
  }

  // Comes after the loop because calls must be POST.
  if (req.method != "GET") return refused(405, "Method Not Allowed");
  if (path->starts_with(commands::kDataFilePath)) {
    Route route;
    route.kind = Route::Kind::DataFile;
    route.name = path->substr(commands::kDataFilePath.size());
    if (route.name.empty()) return refused(404, "Not Found");
    route.content_type = content_type_for(route.name);
    return route;
  }
  if (path->empty()) *path = "index.html";
  auto file = find_page_file(*path);
  if (!file) return refused(404, "Not Found");
  Route route;
  route.kind = Route::Kind::File;
  route.name = *path;
  // A view, not a copy: handle_scheme hands these bytes to WebKit as static data, so they must
  // outlive the request.
  route.body = *file;
  route.content_type = content_type_for(*path);
  return route;
}

ByteRange parse_range(std::optional<std::string_view> header, uint64_t size) {
  ByteRange whole;
  if (!header || !header->starts_with("bytes=")) return whole;
  std::string_view spec = header->substr(6);
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole;
  // Takes the text only if all of it is digits that fit in 64 bits; "2-3", a sign or an overflow
  // fails, and the caller serves the whole file.
  auto number = [](std::string_view text, uint64_t& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
  };
  const std::string_view from = spec.substr(0, dash), to = spec.substr(dash + 1);
  ByteRange part;
  part.kind = ByteRange::Kind::Part;
  if (from.empty()) {  // the last n bytes
    uint64_t n = 0;
    if (!number(to, n)) return whole;
    // An empty file must leave here, or size - 1 below would wrap around.
    if (n == 0 || size == 0) return {ByteRange::Kind::Unsatisfiable};
    // With size 1000, "bytes=-200" gives 800 to 999; "bytes=-5000" gives the whole span, 0 to 999.
    part.first = n >= size ? 0 : size - n;
    part.last = size - 1;
    return part;
  }
  if (!number(from, part.first)) return whole;
  part.last = size ? size - 1 : 0;
  if (!to.empty()) {
    uint64_t last = 0;
    if (!number(to, last) || last < part.first) return whole;
    // An end past the file is cut back: "900-2000" of 1000 bytes becomes 900 to 999.
    part.last = std::min(last, part.last);
  }
  // Also catches each open range on an empty file, so the placeholder last = 0 set above never
  // leaves as a Part.
  if (part.first >= size) return {ByteRange::Kind::Unsatisfiable};
  return part;
}

std::optional<std::string> origin_of(std::string_view uri) {
  std::size_t colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::size_t end = uri.find_first_of("/?#", colon + 3);
  return std::string(uri.substr(0, end));
}

bool command_allowed(std::string_view window, std::string_view command) {
  bool picker_command = false;
  for (auto c : kPickerCommands) picker_command = picker_command || c == command;
  // True when both sides agree: the picker with a picker command, or another window with any other
  // name, even an unknown one.
  return (window == "picker") == picker_command;
}

std::string command_refused_text(std::string_view window, std::string_view command) {
  return "Command " + std::string(command) + " not allowed on window " + std::string(window);
}

}  // namespace morvix::shell
