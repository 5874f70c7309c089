// Settings that a developer tool (morvix-invoke --settings FILE) may put in place of the built-in
// ones: where components and updates are downloaded from, their digests, the update key, and a CA to trust
// instead of the system's (a loopback test server). The program reads such a file only when started with
// --automation (the page tests), from the variable kAutomationSettingsVar; otherwise never.
//
// The file is one JSON object; every key is optional and an unknown key is refused:
//   {"ca_file": "/path/ca.pem",
//    "whisper": {"model_mirror_host": "...", "model_host": "...", "model_owner": "...",
//                "model_sha256": "...", "release_archive_url": "https://...",
//                "release_archive_sha256": "...", "release_archive_files": ["whisper-cli.exe", ...]},
//    "update": {"endpoints": ["https://..."], "pubkey": "<Base64 of a minisign public-key file>"}}
// The CA applies to both.
#pragma once

#include <filesystem>
#include <string_view>

#include "morvix/error.h"

namespace morvix::commands {

inline constexpr std::string_view kAutomationSettingsVar = "MORVIX_AUTOMATION_SETTINGS";

Status apply_tool_settings(const std::filesystem::path& file);

}  // namespace morvix::commands
