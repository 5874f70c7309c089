// The user's cut of a take: the edits document (capture.edits.json), the slice-list reader shared
// by save_edits, load_edits and the export, and the load_edits answer.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/error.h"
#include "morvix/json/value.h"
#include "morvix/timeline/doc_records.h"
#include "morvix/timeline/edit_slice.h"
#include "morvix/timeline/look.h"

namespace morvix::timeline {

// A JSON array of slices, each an object {start, end, speed} (any order, other keys skipped) or an
// array [start, end, speed]; every value a number. One bad element refuses the list. Messages are
// the reader's, without a position ("missing field `speed`"). Page arguments read the same way
// (json::Kind<std::vector<EditSlice>> in value mode).
Result<std::vector<EditSlice>> read_slices(const json::Value& v);

// x rounded to six decimals, halves away from zero. A value too large to scale stays as it is;
// a value that is not finite stays not finite (and is written as null).
double round_micro(double x);

// The document's text: {"camera": layout (only when given), "look": {padding, radius[, shadow]}
// (only when given), "slices": [{end, speed, start}, ...]} in the pretty form, start and end
// rounded with round_micro.
std::string edits_doc_text(std::span<const EditSlice> slices, std::optional<std::string_view> camera,
                           const std::optional<Look>& look = std::nullopt);

// Writes the document beside `source` (capture.mp4 -> capture.edits.json) through a temporary file
// and a rename; when the document existed already the take folder keeps its modification time,
// which the project library sorts by. Without a look the document keeps the one it has, so a
// caller that knows only the cut never resets the take's look. Errors: "保存编辑失败：{system text}".
Status save_edits(const std::filesystem::path& source, std::span<const EditSlice> slices,
                  std::optional<std::string_view> camera, const std::optional<Look>& look = std::nullopt);

struct LoadedEdits {
  std::vector<EditSlice> slices;
  std::optional<std::string> camera;
  // Absent in a document written before the look was kept (or by a caller without one): such a
  // take shows and exports with the default look, as it always did.
  std::optional<Look> look;
  bool operator==(const LoadedEdits&) const = default;
};

// The document read by the load table: nothing when the file is missing, unreadable, not JSON, an
// unreadable bare array, an object without `slices`, or any other value; an object whose `slices`
// cannot be read gives an empty list; camera is the `camera` member when it is a string; look is
// the `look` member when it is an object, read leniently.
std::optional<LoadedEdits> load_edits_doc(const std::filesystem::path& source);
// The compact answer: [[{"start":..,"end":..,"speed":..},...],"layout"|null], or null; a document
// with a look adds it as a third element {padding, radius[, shadow]}.
std::string load_edits_answer(const std::optional<LoadedEdits>& loaded);
// load_edits_answer(load_edits_doc(source)): the command's answer, never an error.
std::string load_edits(const std::filesystem::path& source);

inline constexpr std::string_view kSerializeEditsFailed = "序列化编辑失败：";
inline constexpr std::string_view kSaveEditsFailed = "保存编辑失败：";

}  // namespace morvix::timeline
