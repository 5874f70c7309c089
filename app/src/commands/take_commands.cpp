// The commands that open a take in the editor: prepare_preview, load_edits, save_edits,
// read_subtitles.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/confined_paths.h"
#include "commands/data_files.h"
#include "commands/dispatcher.h"
#include "commands/locations.h"
#include "morvix/common/files.h"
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

// Runs on the async runtime and makes the proxy on the blocking pool (about 0.2 s per recorded
// second): the window goes on meanwhile, and the page's call is answered when the proxy is there.
Result<Reply> prepare_preview(Context& ctx, std::string source_text) {
  MORVIX_TRY(check_take_path(source_text));
  const fs::path source(source_text);
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return fail(kSourceMissing);
  auto bytes = read_file(timeline::take::events_path(source));
  if (!bytes) return fail(std::string(timeline::kReadEventsFailed) + bytes.error().message());
  auto doc = timeline::read_events_doc(*bytes);
  if (!doc) return fail(std::string(timeline::kParseEventsFailed) + doc.error().message());
  const fs::path proxy = timeline::take::preview_path(source);
  if (render::proxy_is_stale(source, proxy)) {
    const fs::path ffmpeg = resolve_ffmpeg(*ctx.app);
    auto made = ctx.run_blocking([&] { return render::make_preview_proxy(ffmpeg, source, proxy); });
    if (!made) return fail(made.error().message());
    MORVIX_TRY(std::move(*made));
  }
  timeline::PreviewInfo info = timeline::build_preview_info(source, *doc, proxy);
  // The page's videos stream both files in ranges from the shell's media server; without one the
  // page reads them through the scheme.
  auto url_of = [&](const fs::path& p) {
    if (auto url = ctx.app->media_url(p)) return *url;
    return data_file_url(p).value_or("");
  };
  info.proxy_url = url_of(proxy);
  if (info.camera) info.camera->url = url_of(timeline::take::camera_video_path(source));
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
  d.add_async("prepare_preview", prepare_preview, arg<std::string>("source"));
  d.add_sync("load_edits", load_edits, arg<std::string>("path"));
  d.add_sync("save_edits", save_edits, arg<std::string>("path"),
             arg<std::vector<timeline::EditSlice>>("edits"), arg<std::optional<std::string>>("cameraLayout"),
             arg<std::optional<timeline::Look>>("look"));
  d.add_sync("read_subtitles", read_subtitles, arg<std::string>("source"));
}

}  // namespace morvix::commands
