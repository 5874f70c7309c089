// What the commands that open a take send besides their answers.
#pragma once

#include <string_view>

namespace morvix::commands {

// Sent when a proxy made in the background for `prepare_preview` with `interim` is in place (or
// failed): {"source", "ok", and "proxy_path" with "proxy_url" when ok, "error" when not}.
inline constexpr std::string_view kPreviewReady = "preview-ready";

}  // namespace morvix::commands
