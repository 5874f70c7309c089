// Component downloads for the speech recogniser: the model's addresses, one HTTPS download into a
// temporary file renamed into place, and the digest check of the recogniser's release archive.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/error.h"
#include "morvix/messages.h"

namespace morvix::whisper {

inline constexpr std::string_view kMsgDownloadFailed = "下载失败：";            // + address
inline constexpr std::string_view kMsgTempCreateFailed = "创建临时文件失败：";  // + temporary path
inline constexpr std::string_view kMsgCancelled = msg::kCancelled;
inline constexpr std::string_view kMsgInterrupted = "下载中断";
inline constexpr std::string_view kMsgIncomplete = "下载不完整（{}/{} 字节）";  // received, announced
inline constexpr std::string_view kMsgRenameFailed = "落盘失败：";              // + destination path
inline constexpr std::string_view kMsgDigestMismatch = "组件包校验失败：";      // + archive path
inline constexpr std::string_view kMsgDigestUnreadable = "读取组件包失败：";    // + archive path
inline constexpr std::string_view kMsgDigestNotSet = "组件包校验值未配置";

// Where the components come from. The release archive is only ever unpacked after it matched
// `release_archive_sha256`; an empty or malformed digest fails the check, it never skips it.
struct Sources {
  std::string model_mirror_host = "hf-mirror.com";
  std::string model_host = "huggingface.co";
  std::string model_owner = "ggerganov";
  std::string release_archive_url =
      "https://github.com/ggml-org/whisper.cpp/releases/download/v1.8.3/whisper-bin-x64.zip";
  // 64 hexadecimal digits. Still to be filled in from the published release.
  std::string release_archive_sha256 = "";
  // The files the installer takes out of the release archive; the first is the program.
  std::vector<std::string> release_archive_files = {"whisper-cli.exe", "whisper.dll", "ggml.dll",
                                                    "ggml-base.dll", "ggml-cpu.dll"};
  // Empty: any model body of the announced length is taken. Otherwise its SHA-256, checked
  // before the file takes the model's name.
  std::string model_sha256 = "";
  // Empty: the system's trust store. Otherwise a PEM file whose certificates are trusted instead;
  // peer and host name verification stay on either way. Only tests set it (a loopback server's CA).
  std::filesystem::path ca_file{};
};

// The settings in force (a copy; safe from any thread).
Sources sources();
// Replaces the settings; for tests that point the components at a loopback server.
void set_sources(Sources s);

// "ggml-{model}.bin" on the mirror host, then on the model host (the order to try them).
std::vector<std::string> model_urls(std::string_view model);

// Called after each chunk with the bytes received so far and the announced length (0: unknown).
using ProgressFn = std::function<void(uint64_t received, uint64_t announced)>;

// The temporary file of a download: the destination with its extension replaced by "part"
// (whisper-bin.zip -> whisper-bin.part; a name without extension gets ".part").
std::filesystem::path temp_path_for(const std::filesystem::path& dest);
// The announced length of a response: a decimal number with at most one leading "+", else 0.
uint64_t parse_content_length(std::string_view value);

// Judges a finished body in its temporary file; a failure keeps it from the destination's name.
using BodyCheck = std::function<Status(const std::filesystem::path& body)>;

// Streams an HTTPS GET of `url` into the temporary file and renames it to `dest` once the body has
// reached the announced length (any length when none was announced), when `sha256` is given
// matches it, and passes `check` when one is given. `cancel` (may be null) is read before every
// read of the body. The destination is only ever written by the final rename.
Status download_file(const std::string& url, const std::filesystem::path& dest, const ProgressFn& progress,
                     const std::atomic<bool>* cancel, std::string_view sha256 = {},
                     const BodyCheck& check = {});

// SHA-256 of a file as 64 lowercase hexadecimal digits.
Result<std::string> file_sha256(const std::filesystem::path& path);
// A digest setting that can be checked against: 64 hexadecimal digits, either case.
bool valid_sha256_setting(std::string_view hex);
// Fails unless the file's SHA-256 equals `expected_hex` (hexadecimal, either case).
Status check_sha256(const std::filesystem::path& path, std::string_view expected_hex);

}  // namespace morvix::whisper
