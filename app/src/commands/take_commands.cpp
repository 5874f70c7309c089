// The commands that open a take in the editor: prepare_preview, load_edits, save_edits,
// read_subtitles.
#include "commands/take_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/confined_paths.h"
#include "commands/data_files.h"
#include "commands/dispatcher.h"
#include "commands/locations.h"
#include "morvix/common/files.h"
#include "morvix/json/writer.h"
#include "morvix/render/preview_proxy.h"
#include "morvix/timeline/doc_records.h"
#include "morvix/timeline/edits.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/preview.h"
#include "morvix/timeline/subtitles.h"
#include "morvix/timeline/take_folder.h"

namespace morvix::commands {

namespace fs = std::filesystem;

namespace {

// Where the page streams a file of the take from: the shell's media server, else the scheme.
std::string media_url_of(Context& ctx, const fs::path& p) {
  if (auto url = ctx.app->media_url(p)) return *url;
  return data_file_url(p).value_or("");
}

std::string preview_ready_json(const fs::path& source, const fs::path& proxy, const Status& made,
                               const std::string& url) {
  json::JsonWriter w(json::Layout::compact);
  w.begin_object();
  w.member("source", source.string());
  w.member("ok", made.has_value());
  if (made) {
    w.member("proxy_path", proxy.string());
    w.member("proxy_url", url);
  } else {
    w.member("error", made.error().message());
  }
  w.end_object();
  return w.take();
}

// Makes the proxy on a job thread of its own at a low priority and says so with `preview-ready`.
// One job per proxy: a second open of the same take meanwhile plays the take too and waits for
// the same event.
Status start_background_proxy(Context& ctx, const fs::path& source, const fs::path& proxy) {
  const bool claimed = ctx.state().proxies_in_making.with(
      [&](std::set<fs::path>& making) { return making.insert(proxy).second; });
  if (!claimed) return {};
  const AppHandle app = ctx.app;
  const fs::path ffmpeg = resolve_ffmpeg(*app);
  auto started = start_job_thread(app, [app, ffmpeg, source, proxy] {
    Status made = render::make_preview_proxy(ffmpeg, source, proxy, /*background=*/true);
    app->state().proxies_in_making.with([&](std::set<fs::path>& making) { making.erase(proxy); });
    std::string url;
    if (made) url = app->media_url(proxy).value_or(data_file_url(proxy).value_or(""));
    try {
      app->emit_event(kPreviewReady, preview_ready_json(source, proxy, made, url));
    } catch (...) {
    }
  });
  if (!started) {
    ctx.state().proxies_in_making.with([&](std::set<fs::path>& making) { making.erase(proxy); });
  }
  return started;
}

// Runs on the async runtime. The proxy takes about 0.2 to 0.8 s per recorded second on two cores;
// with `interim` the page is answered at once with the take itself as the picture to play while
// the proxy is made in the background (decoding the take as it plays costs a fifth of a core at
// 1080p), otherwise the proxy is made on the blocking pool and the answer waits for it.
Result<Reply> prepare_preview(Context& ctx, std::string source_text, std::optional<bool> interim) {
  MORVIX_TRY(check_take_path(source_text));
  const fs::path source(source_text);
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return fail(kSourceMissing);
  auto bytes = read_file(timeline::take::events_path(source));
  if (!bytes) return fail(std::string(timeline::kReadEventsFailed) + bytes.error().message());
  auto doc = timeline::read_events_doc(*bytes);
  if (!doc) return fail(std::string(timeline::kParseEventsFailed) + doc.error().message());
  const fs::path proxy = timeline::take::preview_path(source);
  bool pending = false;
  if (render::proxy_is_stale(source, proxy)) {
    if (interim.value_or(false)) {
      MORVIX_TRY(start_background_proxy(ctx, source, proxy));
      pending = true;
    } else {
      const fs::path ffmpeg = resolve_ffmpeg(*ctx.app);
      auto made = ctx.run_blocking([&] { return render::make_preview_proxy(ffmpeg, source, proxy); });
      if (!made) return fail(made.error().message());
      MORVIX_TRY(std::move(*made));
    }
  }
  const fs::path picture = pending ? source : proxy;
  timeline::PreviewInfo info = timeline::build_preview_info(source, *doc, picture);
  // The page's videos stream both files in ranges from the shell's media server; without one the
  // page reads them through the scheme.
  info.proxy_url = media_url_of(ctx, picture);
  info.proxy_pending = pending;
  if (info.camera) info.camera->url = media_url_of(ctx, timeline::take::camera_video_path(source));
  return Reply::json_text(timeline::preview_json(info));
}

Result<Reply> load_edits(Context&, std::string path) {
  MORVIX_TRY(check_take_path(path));
  return Reply::json_text(timeline::load_edits(path));
}

Status save_edits(Context&, std::string path, std::vector<timeline::EditSlice> edits,
                  std::optional<std::string> layout, std::optional<timeline::Look> look) {
  MORVIX_TRY(check_take_path(path));
  std::optional<std::string_view> camera;
  if (layout) camera = *layout;
  return timeline::save_edits(path, edits, camera, look);
}

Result<Reply> read_subtitles(Context&, std::string source) {
  MORVIX_TRY(check_take_path(source));
  return Reply::json_text(timeline::read_subtitles(source));
}

}  // namespace

void register_take_commands(Dispatcher& d) {
  d.add_async("prepare_preview", prepare_preview, arg<std::string>("source"),
              arg<std::optional<bool>>("interim"));
  d.add_sync("load_edits", load_edits, arg<std::string>("path"));
  d.add_sync("save_edits", save_edits, arg<std::string>("path"),
             arg<std::vector<timeline::EditSlice>>("edits"), arg<std::optional<std::string>>("cameraLayout"),
             arg<std::optional<timeline::Look>>("look"));
  d.add_sync("read_subtitles", read_subtitles, arg<std::string>("source"));
}

}  // namespace morvix::commands
