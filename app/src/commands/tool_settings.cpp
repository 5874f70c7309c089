/*
 * Overlays a JSON settings file on the current download sources and update configuration.
 * apply_tool_settings works on local values taken from both, and the section readers change these
 * key by key. The setters run only once the whole document has been accepted, so a bad key or
 * value leaves both configurations as they were. Settings that the file does not mention keep
 * their current values.
 */
#include "commands/tool_settings.h"

#include <string>
#include <vector>

#include "morvix/common/files.h"
#include "morvix/json/reader.h"
#include "morvix/json/records.h"
#include "morvix/update.h"
#include "morvix/whisper/download.h"

namespace morvix::commands {

namespace {

using json::Value;

// The section brings its own trailing dot: "whisper." with key "foo" is reported as `whisper.foo`.
Status unknown_key(std::string_view section, std::string_view key) {
  return fail("unknown setting `" + std::string(section) + std::string(key) + "`");
}

// Assigns out only after a successful read, so a failed one leaves the field unchanged. The
// message names the key without its section.
template <class T>
Status read_into(const Value& object, std::string_view key, T& out) {
  auto v = json::read_member<T>(object, key);
  if (!v) return fail("setting `" + std::string(key) + "`: " + v.error().message());
  out = std::move(*v);
  return {};
}

Status read_whisper(const Value& section, whisper::Sources& s) {
  if (!section.is_object()) return fail("setting `whisper`: expected an object");
  // Walks the keys that are present instead of looking up the known ones; this is how a misspelt
  // key gets noticed.
  for (const auto& [key, value] : section.items()) {
    if (key == "model_mirror_host") {
      MORVIX_TRY(read_into(section, key, s.model_mirror_host));
    } else if (key == "model_host") {
      MORVIX_TRY(read_into(section, key, s.model_host));
    } else if (key == "model_owner") {
      MORVIX_TRY(read_into(section, key, s.model_owner));
    } else if (key == "model_sha256") {
      MORVIX_TRY(read_into(section, key, s.model_sha256));
    } else if (key == "release_archive_url") {
      MORVIX_TRY(read_into(section, key, s.release_archive_url));
    } else if (key == "release_archive_sha256") {
      MORVIX_TRY(read_into(section, key, s.release_archive_sha256));
    } else if (key == "release_archive_files") {
      MORVIX_TRY(read_into(section, key, s.release_archive_files));
    } else {
      return unknown_key("whisper.", key);
    }
  }
  return {};
}

// Only the endpoints and the key: the running version and the platform stay the build's own.
Status read_update(const Value& section, update::Config& c) {
  if (!section.is_object()) return fail("setting `update`: expected an object");
  for (const auto& [key, value] : section.items()) {
    if (key == "endpoints") {
      MORVIX_TRY(read_into(section, key, c.endpoints));
    } else if (key == "pubkey") {
      MORVIX_TRY(read_into(section, key, c.pubkey));
    } else {
      // A version or platform key also ends here, as an error instead of being silently ignored.
      return unknown_key("update.", key);
    }
  }
  return {};
}

}  // namespace

Status apply_tool_settings(const std::filesystem::path& file) {
  const std::string text = MORVIX_TRY(read_file(file));
  const Value doc = MORVIX_TRY(json::parse_value(text));
  if (!doc.is_object()) return fail("settings: expected an object");
  whisper::Sources s = whisper::sources();
  update::Config u = update::config();
  for (const auto& [key, value] : doc.items()) {
    if (key == "ca_file") {
      // Read once into a local, then given to both configurations so that they share one CA.
      std::string ca;
      MORVIX_TRY(read_into(doc, key, ca));
      s.ca_file = ca;
      u.ca_file = ca;
    } else if (key == "whisper") {
      MORVIX_TRY(read_whisper(value, s));
    } else if (key == "update") {
      MORVIX_TRY(read_update(value, u));
    } else {
      return unknown_key("", key);
    }
  }
  // No error return follows this point, so one configuration is not replaced while the other is
  // refused.
  whisper::set_sources(std::move(s));
  update::set_config(std::move(u));
  return {};
}

}  // namespace morvix::commands
