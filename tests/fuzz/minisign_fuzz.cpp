// The minisign public key and signature files, as a downloaded release brings them (the harness
// gives them Base64, as the manifest carries them): any bytes end in a key, a verdict or an error.
// The seeds are a key and signatures by it over kPackage, so the fuzzer starts on the inner checks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "morvix/base64.h"
#include "morvix/update.h"

using namespace morvix;

namespace {
constexpr std::string_view kPackage = "morvix package\n";
constexpr std::string_view kSeedKey =
    "untrusted comment: minisign public key FCEA5046F210FBC0\n"
    "RWTA+xDyRlDq/NhbHvXmg5YByAgyOTCk0oYW2A968DtRQWxIjM9pIXQ5\n";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const update::PublicKey seed_key = [] {
    auto k = update::parse_public_key(base64(kSeedKey));
    if (!k) std::abort();
    return *k;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string encoded = base64(bytes);
  (void)update::parse_public_key(encoded);
  (void)update::parse_public_key(bytes);
  (void)update::verify_package(kPackage, encoded, seed_key, "1.0.0");
  (void)update::verify_package(kPackage, bytes, seed_key, "1.0.0");
  (void)update::check_package_format(bytes);
  return 0;
}
