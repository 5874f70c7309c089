// The edits document and the load_edits answer.
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>

#include "morvix/common/files.h"
#include "morvix/timeline/doc_records.h"
#include "morvix/timeline/edits.h"
#include "morvix/timeline/take_folder.h"

namespace morvix::timeline {

Result<std::vector<EditSlice>> read_slices(const json::Value& v) {
  return json::read_value<std::vector<EditSlice>>(v);
}

double round_micro(double x) {
  if (!std::isfinite(x)) return x;
  const double scaled = x * 1e6;
  // Past about 1.8e302 the scaled value overflows; such a time is far beyond any take, and keeping
  // it as it is beats storing null, which would make the whole list unreadable on the next load.
  if (!std::isfinite(scaled)) return x;
  return std::round(scaled) / 1e6;  // std::round goes half away from zero
}

std::string edits_doc_text(std::span<const EditSlice> slices, std::optional<std::string_view> camera,
                           const std::optional<Look>& look) {
  json::JsonWriter w(json::Layout::pretty);
  w.begin_object();
  // Keys in byte order, as the document has always been written.
  if (camera) w.member("camera", *camera);
  if (look) {
    w.key("look");
    write_look(w, *look);
  }
  w.key("slices").begin_array();
  for (const EditSlice& s : slices) {
    w.begin_object();
    w.member("end", round_micro(s.end));
    w.member("speed", s.speed);
    w.member("start", round_micro(s.start));
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

namespace {

std::string innermost_message(const Error& e) {
  const Error* p = &e;
  while (p->cause() != nullptr) p = p->cause();
  return p->message();
}

}  // namespace

Status save_edits(const std::filesystem::path& source, std::span<const EditSlice> slices,
                  std::optional<std::string_view> camera, const std::optional<Look>& look) {
  const std::filesystem::path path = take::edits_path(source);
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The rename touches the folder's modification time, which orders the project library. Saving
  // an existing cut must not move the take to the top, so that time is put back afterwards.
  struct stat doc_st {};
  struct stat dir_st {};
  const bool restore_time = ::stat(path.c_str(), &doc_st) == 0 && ::stat(dir.c_str(), &dir_st) == 0;
  std::optional<Look> kept = look;
  if (!kept) {
    if (auto before = load_edits_doc(source)) kept = before->look;
  }
  auto st = write_file_atomic(path, edits_doc_text(slices, camera, kept));
  if (!st) return fail(std::string(kSaveEditsFailed) + innermost_message(st.error()));
  if (restore_time) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, dir_st.st_mtim};
    ::utimensat(AT_FDCWD, dir.c_str(), times, 0);
  }
  return {};
}

std::optional<LoadedEdits> load_edits_doc(const std::filesystem::path& source) {
  auto bytes = read_file(take::edits_path(source));
  if (!bytes) return std::nullopt;
  auto doc = json::parse_value(*bytes);
  if (!doc) return std::nullopt;
  if (doc->is_array()) {
    auto slices = read_slices(*doc);
    if (!slices) return std::nullopt;
    return LoadedEdits{std::move(*slices), std::nullopt};
  }
  if (!doc->is_object()) return std::nullopt;
  const auto it = doc->find("slices");
  if (it == doc->end()) return std::nullopt;
  LoadedEdits out;
  if (auto slices = read_slices(*it)) out.slices = std::move(*slices);
  const auto cam = doc->find("camera");
  if (cam != doc->end() && cam->is_string()) out.camera = cam->get<std::string>();
  const auto look = doc->find("look");
  if (look != doc->end() && look->is_object()) out.look = read_look_lenient(*look);
  return out;
}

std::string load_edits_answer(const std::optional<LoadedEdits>& loaded) {
  if (!loaded) return "null";
  json::JsonWriter w(json::Layout::compact);
  w.begin_array();
  json::write_value(w, loaded->slices);
  w.value(loaded->camera);
  if (loaded->look) write_look(w, *loaded->look);
  w.end_array();
  return w.take();
}

std::string load_edits(const std::filesystem::path& source) {
  return load_edits_answer(load_edits_doc(source));
}

}  // namespace morvix::timeline
