#include "shell/scheme.h"

#include <array>

namespace morvix::shell {

namespace {

constexpr std::string_view kPrefix = "morvix://app/";
constexpr std::string_view kIpcPath = "__ipc/";
constexpr std::string_view kShellPath = "__shell/";
constexpr std::array<std::string_view, 3> kPickerCommands = {"picker_payload", "picker_done",
                                                             "picker_cancel"};
constexpr std::array<std::string_view, 4> kWindowOps = {"minimize", "toggle_maximize", "close",
                                                        "start_dragging"};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; nothing when an escape is broken or decodes to NUL.
std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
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
  if (req.method != "POST") return refused(405, "IPC calls must be POST");
  if (req.ipc_header != "1") return refused(403, "missing IPC header");
  if (req.origin != kOrigin) return refused(403, "IPC calls are accepted only from " + std::string(kOrigin));
  return std::nullopt;
}

}  // namespace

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
    if (kind == Route::Kind::WindowOp) {
      bool known = false;
      for (auto op : kWindowOps) known = known || op == route.name;
      if (!known) return refused(404, "Not Found");
    }
    return route;
  }

  if (req.method != "GET") return refused(405, "Method Not Allowed");
  if (path->empty()) *path = "index.html";
  auto file = find_page_file(*path);
  if (!file) return refused(404, "Not Found");
  Route route;
  route.kind = Route::Kind::File;
  route.name = *path;
  route.body = *file;
  route.content_type = content_type_for(*path);
  return route;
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
  return (window == "picker") == picker_command;
}

std::string command_refused_text(std::string_view window, std::string_view command) {
  return "Command " + std::string(command) + " not allowed on window " + std::string(window);
}

}  // namespace morvix::shell
