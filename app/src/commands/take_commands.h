// What the commands that open a take send besides their answers.
#pragma once

#include <string_view>

namespace morvix::commands {

// Sent when a proxy made in the background for `prepare_preview` with `interim` is in place (or
// failed): {"source", "ok", and "proxy_path" with "proxy_url" when ok, "error" when not}.
inline constexpr std::string_view kPreviewReady = "preview-ready";

// The nice value of a proxy made in the background: it takes only what a take and the editor
// leave of the processor.
inline constexpr int kBackgroundProxyNice = 19;

}  // namespace morvix::commands
