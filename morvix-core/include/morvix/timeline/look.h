// The look the inspector sets for a take (padding, corners, shadow): kept in its edits document,
// sent with each export and drawn alike by the preview and the export renderer.
#pragma once

#include <optional>
#include <string>

#include "morvix/error.h"
#include "morvix/json/value.h"
#include "morvix/json/writer.h"
#include "morvix/timeline/preview.h"

namespace morvix::timeline {

// The inspector's ranges; a value outside them is brought back to the nearest end, so neither a
// hand-edited document nor a caller can give the renderer a layout it cannot draw.
inline constexpr double kMaxLookPadding = 0.12;
inline constexpr double kMaxLookRadius = 40.0;

struct Look {
  double padding = kPreviewPadding;  // share of the canvas width
  double radius = kPreviewRadius;    // canvas pixels
  // The shadow slider's value (0 to 1). Absent until the slider is moved: the shadow then keeps
  // the strength every take had before the slider counted, which the slider's 0.5 also gives.
  std::optional<double> shadow;
  bool operator==(const Look&) const = default;
};

// {padding, radius, shadow}: each member optional (shadow may be null), each a number; other keys
// are skipped. Errors are the reader's texts ("invalid type: string \"x\", expected f64").
Result<Look> read_look(const json::Value& v);
// The same, never failing: a member of the wrong type keeps its default (the edits document is
// read leniently).
Look read_look_lenient(const json::Value& v);
// {padding, radius[, shadow]} in key order.
void write_look(json::JsonWriter& w, const Look& look);

}  // namespace morvix::timeline
