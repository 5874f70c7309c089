// Texts the system shows from more than one module, kept once. A module's own texts stay in its
// own header.
#pragma once

#include <string_view>

// Nested in the root namespace, which is common's (see error.h).
namespace morvix::msg {

// The end of a job the user stopped: export, transcription, component download.
inline constexpr std::string_view kCancelled = "已取消";
// A window whose rectangle the system would not give: recording a window, a still of it.
inline constexpr std::string_view kWindowRect = "读取窗口矩形失败";

}  // namespace morvix::msg
