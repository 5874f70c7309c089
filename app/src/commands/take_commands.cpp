// The documents the editor reads and writes beside a take: load_edits, save_edits, read_subtitles.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/locations.h"
#include "morvix/common.h"
#include "morvix/timeline/doc_records.h"
#include "morvix/timeline/edits.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/subtitles.h"
#include "morvix/timeline/take_folder.h"

namespace morvix::commands {

namespace fs = std::filesystem;

namespace {

Result<Reply> load_edits(Context&, std::string path) { return Reply::json_text(timeline::load_edits(path)); }

Status save_edits(Context&, std::string path, std::vector<EditSlice> edits, std::optional<std::string> layout) {
  std::optional<std::string_view> camera;
  if (layout) camera = *layout;
  return timeline::save_edits(path, edits, camera);
}

Result<Reply> read_subtitles(Context&, std::string source) {
  return Reply::json_text(whisper::read_subtitles(source));
}

}  // namespace

void register_take_commands(Dispatcher& d) {
  d.add_sync("load_edits", load_edits, arg<std::string>("path"));
  d.add_sync("save_edits", save_edits, arg<std::string>("path"), arg<std::vector<EditSlice>>("edits"),
             arg<std::optional<std::string>>("cameraLayout"));
  d.add_sync("read_subtitles", read_subtitles, arg<std::string>("source"));
}

}  // namespace morvix::commands
