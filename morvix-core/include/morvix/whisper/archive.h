// Taking the recogniser's files out of its release archive (ZIP, stored and deflate entries).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/error.h"

namespace morvix::whisper {

inline constexpr std::string_view kMsgZipOpenFailed = "打开 zip 失败：";  // + archive path
inline constexpr std::string_view kMsgZipDamaged = "zip 损坏或格式不支持";
inline constexpr std::string_view kMsgZipEntry = "zip 索引越界";
inline constexpr std::string_view kMsgZipUnsafeEntry = "zip 含有不安全的条目：";  // + entry name
inline constexpr std::string_view kMsgExtractFailed = "解压失败：";         // + output path or base name
inline constexpr std::string_view kMsgMissingFiles = "包里缺少必要文件：";  // + names joined by "、"

// The recogniser's files of the release archive (a setting of whisper::sources()), in the order
// a missing-files message names them.
std::vector<std::string> required_files();

// Writes every entry whose base name (after the last "/") is one of `required` directly into
// `dest_dir`, in archive order, and answers the paths written. Fails naming the required files
// the archive lacks. An archive holding an absolute or ".." entry name or a symbolic link is
// refused before anything is written.
Result<std::vector<std::filesystem::path>> extract_zip_files(const std::filesystem::path& archive,
                                                             const std::vector<std::string>& required,
                                                             const std::filesystem::path& dest_dir);

// extract_zip_files into a folder of its own inside `dest_dir`, then, only when every required
// file came out, each moved into `dest_dir`, the first of `required` (the program) last: where
// the program is, its whole set is. A failure leaves `dest_dir` as it was (apart from files of the
// set moved before a failed move) and removes the staging folder. Answers the paths in `dest_dir`.
Result<std::vector<std::filesystem::path>> install_zip_files(const std::filesystem::path& archive,
                                                             const std::vector<std::string>& required,
                                                             const std::filesystem::path& dest_dir);

// True when each of `names` exists in `dir` (an entry of any kind).
bool files_present(const std::filesystem::path& dir, const std::vector<std::string>& names);

}  // namespace morvix::whisper
