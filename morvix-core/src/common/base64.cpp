#include <openssl/evp.h>

#include <algorithm>

#include "morvix/common.h"

namespace morvix {

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length: whole groups of three bytes at a time keep the output
  // one unbroken text.
  constexpr size_t kChunk = 3 * 16384;
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    const size_t n = std::min(kChunk, bytes.size() - at);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                   reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                   static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

}  // namespace morvix
