// Whether a file can be the recogniser's model: the ggml file the recogniser reads, whole. A file
// that is empty, of another kind or cut short would be loaded as far as it goes (a short last
// tensor is read without complaint), so it is judged here before it counts as installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "morvix/error.h"

namespace morvix::whisper {

inline constexpr std::string_view kMsgNotAModel = "下载的内容不是模型文件：";  // + address

// Far below the smallest published model (tens of megabytes); a body shorter than this is an
// error page or a placeholder, not a model.
inline constexpr uint64_t kMinModelDownloadBytes = uint64_t{1} << 20;

// Succeeds when the file at `path` is a regular file that starts with the ggml magic number and
// whose header, mel filters, vocabulary and tensors fill it to its end exactly. A tensor of a kind
// whose size is not known here ends the walk as a success. Fails with the reason otherwise.
Status check_model_file(const std::filesystem::path& path);

// check_model_file, and at least kMinModelDownloadBytes long: what a fetched body must be before
// it takes the model's name.
Status check_downloaded_model(const std::filesystem::path& path);

}  // namespace morvix::whisper
