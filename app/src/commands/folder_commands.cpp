#include "commands/folder_commands.h"

#include <cstdio>
#include <thread>

#include "commands/dispatcher.h"
#include "morvix/common/text.h"
#include "morvix/common/warn.h"
#include "morvix/process.h"

namespace morvix::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWarnFolderName = "警告：所选文件夹的名称不是有效的 UTF-8 文本，不能用作导出位置：";

// The dialog's answer: a path the export can create files under, or null.
Result<Reply> pick_folder(Context& ctx) {
  AppHandle app = ctx.app;
  auto chosen = ctx.run_blocking([app] { return app->pick_folder(kPickFolderTitle); });
  if (!chosen || !*chosen) return Reply::null();
  const std::string& path = **chosen;
  if (!is_valid_utf8(path)) {
    // A lossy text would name another folder than the one chosen.
    warn(std::string(kWarnFolderName) + utf8_lossy(path));
    return Reply::null();
  }
  return Reply::json(Json(path));
}

Status open_path(Context&, std::string path) { return open_path_body(path); }

}  // namespace

std::string percent_encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string folder_uri_for(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) p = fs::path("/") / std::string(path);
  p = p.lexically_normal();
  // Only a folder is shown: a file (or anything else that is not a folder) shows the folder it is in.
  if (fs::exists(p, ec) && !fs::is_directory(p, ec)) p = p.parent_path();
  std::string text = p.string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return "file://" + percent_encode_path(text);
}

Status open_path_body(std::string_view path) {
  process::SpawnOptions o;
  o.argv = {std::string(kFileManager), folder_uri_for(path)};
  // What the user opened is theirs: a session of its own, so it stays when we end.
  o.new_session = true;
  auto child = process::Child::spawn(o);
  if (!child) return fail(std::string(kMsgOpenFailed) + child.error().message());
  // Not waited for here; the thread only reaps it.
  try {
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is reaped when the Child goes out of scope (killed first).
  }
  return {};
}

void register_folder_commands(Dispatcher& d) {
  d.add_async("pick_folder", pick_folder);
  d.add_sync("open_path", open_path, arg<std::string>("path"));
}

}  // namespace morvix::commands
