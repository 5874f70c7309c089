/*
 * Works out where the application keeps its data and which ffmpeg it runs. Both are found by
 * trying candidates in a fixed order and taking the first that qualifies, so the order of the
 * checks is the precedence. Nothing is cached or created: each call reads the environment and the
 * file system again.
 */
#include "commands/locations.h"

#include <optional>
#include <string>
#include <system_error>

#include "morvix/common/env.h"
#include "morvix/common/text.h"
#include "morvix/process.h"

namespace morvix::commands {

namespace fs = std::filesystem;

namespace {

// A variable that gives a value counts only when it is valid Unicode.
std::optional<std::string> text_var(const char* name) {
  auto v = env_var(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool exists_any(const fs::path& p) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as present. A path that
  // cannot be examined counts as absent.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::optional<fs::path> on_search_path(const char* program) {
  auto found = process::find_program(program);
  if (!found) return std::nullopt;
  std::error_code ec;
  fs::path abs = fs::absolute(*found, ec);
  // Made absolute so that a hit from a relative search path entry survives a later change of
  // working directory.
  return ec ? fs::path(*found) : abs.lexically_normal();
}

fs::path resolve(const std::optional<fs::path>& resource_dir) {
  // The override wins without a check that the file exists.
  if (auto v = text_var("MORVIX_FFMPEG")) return fs::path(*v);
  if (resource_dir) {
    if (auto p = *resource_dir / "ffmpeg"; exists_any(p)) return p;
    if (auto p = *resource_dir / "resources" / "ffmpeg"; exists_any(p)) return p;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    if (auto p = exe.parent_path() / "ffmpeg"; exists_any(p)) return p;
  }
  if (auto p = on_search_path("ffmpeg")) return *p;
  // The bare name leaves the failure to whoever tries to start it.
  return fs::path("ffmpeg");
}

}  // namespace

fs::path data_dir() {
  fs::path base;
  if (auto v = text_var("LOCALAPPDATA")) {
    base = *v;
  } else if (auto x = text_var("XDG_DATA_HOME"); x && !x->empty()) {
    base = *x;
  } else if (auto h = text_var("HOME"); h && !h->empty()) {
    base = fs::path(*h) / ".local" / "share";
  } else {
    // Relative, so the folder then depends on the working directory.
    base = ".";
  }
  return base / "MorvixApp";
}

fs::path projects_dir() { return data_dir() / "projects"; }

fs::path resolve_ffmpeg(App& app) { return resolve(app.resource_dir()); }

fs::path resolve_ffmpeg() { return resolve(std::nullopt); }

}  // namespace morvix::commands
