/*
 * Looks up pages and icons by name in the table built into the program, with a linear scan; the
 * views returned point into the embedded bytes, without a copy.
 */
#include "shell/embedded.h"

#include "shell/scheme.h"

namespace morvix::shell {

namespace {
std::optional<std::string_view> find_embedded(std::string_view folder, std::string_view path) {
  for (std::size_t i = 0; i < embedded::kFileCount; ++i) {
    std::string_view p = embedded::kFiles[i].path;
    // The size test makes folder and path meet exactly: "ui/" and "index.html" match only a
    // 13-character entry.
    if (p.size() == folder.size() + path.size() && p.starts_with(folder) && p.ends_with(path)) {
      return std::string_view(embedded::kFiles[i].begin,
                              static_cast<std::size_t>(embedded::kFiles[i].end - embedded::kFiles[i].begin));
    }
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string_view> find_page_file(std::string_view path) { return find_embedded("ui/", path); }
std::optional<std::string_view> find_icon(std::string_view name) { return find_embedded("icons/", name); }

}  // namespace morvix::shell
