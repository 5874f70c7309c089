// minisign signatures (Ed25519 over the file's BLAKE2b-512, or over the file itself for the
// legacy kind), checked with libsodium.
#include <sodium.h>

#include <cstring>
#include <mutex>

#include "morvix/base64.h"
#include "morvix/common/text.h"
#include "morvix/update.h"

namespace morvix::update {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails only without a usable random source, which the checks here never need.
    if (sodium_init() < 0) return;
  });
}

// The lines of a minisign file, without their line ends.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The value of `version:` among the trusted comment's blank- or tab-separated fields.
std::optional<std::string_view> signed_version(std::string_view comment) {
  size_t pos = 0;
  while (pos < comment.size()) {
    size_t end = comment.find_first_of(" \t", pos);
    std::string_view field = comment.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (field.starts_with("version:")) return field.substr(8);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return fail(std::string(kMsgBadPublicKey));
  auto lines = file_lines(*file);
  if (lines.size() < 2) return fail(std::string(kMsgBadPublicKey));
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail(std::string(kMsgBadPublicKey));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Status verify_package(std::string_view package, std::string_view signature_base64, const PublicKey& key,
                      std::string_view announced_version) {
  sodium_ready();
  auto file = base64_decode(signature_base64);
  if (!file) return fail(std::string(kMsgBadSignature));
  auto lines = file_lines(*file);
  if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix)) return fail(std::string(kMsgBadSignature));
  auto raw = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!raw || raw->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return fail(std::string(kMsgBadSignature));
  const bool prehashed = raw->compare(0, 2, "ED") == 0;
  if (!prehashed && raw->compare(0, 2, "Ed") != 0) return fail(std::string(kMsgBadSignature));
  if (std::memcmp(raw->data() + 2, key.key_id.data(), 8) != 0) return fail(std::string(kMsgKeyIdMismatch));
  const auto* sig = reinterpret_cast<const unsigned char*>(raw->data() + 10);

  int bad;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(package.data()),
                       package.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig, digest, sizeof digest, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(package.data()),
                                      package.size(), key.key.data());
  }
  if (bad != 0) return fail(std::string(kMsgSignatureCheckFailed));

  // The trusted comment is signed together with the signature, so its version cannot be swapped.
  std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  std::string signed_part(raw->data() + 10, crypto_sign_BYTES);
  signed_part.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.key.data()) != 0)
    return fail(std::string(kMsgSignatureCheckFailed));

  // A validly signed older package under a newer manifest must not install: the signed version
  // has to be the announced one.
  auto version = signed_version(comment);
  if (!version) return fail(std::string(kMsgUnsignedVersion));
  if (*version != announced_version)
    return fail(fill_placeholders(kMsgVersionMismatch, {*version, announced_version}));
  return {};
}

}  // namespace morvix::update
