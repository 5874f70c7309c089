// The morvix:// scheme's routing, which every request of a page passes (its address, method and
// headers are the page's to choose): any request is answered, and a command or window operation
// is routed only for a POST with the bridge's header from the app's own origin.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/scheme.h"

using namespace morvix;

// The embedded files are generated into the shell; here a page and an icon stand in for them.
namespace morvix::shell {
std::optional<std::string_view> find_page_file(std::string_view path) {
  if (path == "index.html") return std::string_view("<!doctype html>");
  if (path == "assets/app.js") return std::string_view("export {}");
  return std::nullopt;
}
std::optional<std::string_view> find_icon(std::string_view name) {
  if (name == "32x32.png") return std::string_view("\x89PNG");
  return std::nullopt;
}
}  // namespace morvix::shell

// Input: method, uri, header, origin and window, separated by newlines; a missing header or
// origin is left out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view parts[5];
  int given = 0;
  for (; given < 5 && !rest.empty(); ++given) {
    const auto nl = rest.find('\n');
    parts[given] = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  shell::SchemeRequest req{.method = parts[0], .uri = parts[1]};
  if (given > 2) req.ipc_header = parts[2];
  if (given > 3) req.origin = parts[3];
  const shell::Route route = shell::route_request(req);
  if ((route.kind == shell::Route::Kind::Command || route.kind == shell::Route::Kind::WindowOp) &&
      (req.method != "POST" || req.ipc_header != "1" || req.origin != shell::kOrigin))
    std::abort();
  (void)shell::origin_of(req.uri);
  (void)shell::command_allowed(parts[4], route.name);
  (void)shell::content_type_for(req.uri);
  return 0;
}
