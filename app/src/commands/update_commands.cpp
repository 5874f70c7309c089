// check_update and install_update: the update service's steps in order, with the pages' texts.
#include <unistd.h>

#include <cstdio>

#include "commands/dispatcher.h"
#include "morvix/update.h"

namespace morvix::commands {

namespace {

constexpr std::string_view kMsgNotReady = "更新器未就绪：";
constexpr std::string_view kMsgNoUpdate = "没有可用的更新";
constexpr std::string_view kMsgInstallFailed = "下载或安装失败：";
constexpr std::string_view kMsgRecording = "正在录制，请先停止录制";

Result<update::Client> client() {
  auto c = update::build_client(update::config());
  if (!c) return fail(std::string(kMsgNotReady) + c.error().message());
  return c;
}

Result<Reply> check_update_cmd(Context& ctx) {
  auto found = ctx.run_blocking([]() -> Result<std::optional<update::Release>> {
    auto c = MORVIX_TRY(client());
    return update::check(c);
  });
  auto checked = MORVIX_TRY(std::move(found));
  const auto release = MORVIX_TRY(std::move(checked));
  if (!release) return Reply::null();
  return Reply::json(Json(release->version));
}

Result<Reply> install_update_cmd(Context& ctx) {
  // Ending the process mid-take would cut the take and lose its sound.
  const bool recording =
      ctx.state().recording.with([](std::shared_ptr<RecordingSession>& s) { return s != nullptr; });
  if (recording) return fail(std::string(kMsgRecording));
  auto done = ctx.run_blocking([]() -> Status {
    auto c = MORVIX_TRY(client());
    auto release = MORVIX_TRY(update::check(c));
    if (!release) return fail(std::string(kMsgNoUpdate));
    auto installed = update::download_and_install(c, *release);
    if (!installed) return fail(std::string(kMsgInstallFailed) + installed.error().message());
    return {};
  });
  auto finished = MORVIX_TRY(std::move(done));
  MORVIX_TRY(std::move(finished));
  // The new version is in place; ending here makes the next start run it.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace

void register_update_commands(Dispatcher& d) {
  d.add_async("check_update", check_update_cmd);
  d.add_async("install_update", install_update_cmd);
}

}  // namespace morvix::commands
