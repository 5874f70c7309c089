/*
 * Downloads a file over HTTPS into a ".part" file beside its destination and renames it into place
 * only after it has been synced, closed, measured against the announced length and put through the
 * optional digest and caller checks. The hosts and the CA file come from one process-wide settings
 * object, which is copied out under a mutex, so a change reaches a download only if it is made
 * before that download reads it. The digest is taken by reading the finished file back from disk,
 * not from the stream as it arrives.
 */
#include "morvix/whisper/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>

#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/net/https.h"

namespace morvix::whisper {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBuffer = 131072;

std::mutex g_sources_mutex;
// Hands out a bare reference without locking, so callers hold g_sources_mutex for as long as they
// use it.
Sources& sources_slot() {
  static Sources s;
  return s;
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

std::string decimal(uint64_t v) {
  // The longest uint64_t has 20 digits, so to_chars cannot run out of room. It writes no
  // terminator, hence the string ends at r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Owns one descriptor. Copying is off because two owners would close the same number twice, and
// the second close could hit a file opened in between.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The close's own error matters for a file just written (delayed write errors surface here).
  int close() {
    // Makes a repeated close harmless: download_file closes by hand to see the error, and the
    // destructor then runs as well.
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

// Returns a copy, so the caller can keep using the strings after the lock is gone, even while
// another thread replaces them.
Sources sources() {
  std::lock_guard lock(g_sources_mutex);
  return sources_slot();
}

void set_sources(Sources s) {
  std::lock_guard lock(g_sources_mutex);
  sources_slot() = std::move(s);
}

// The mirror's address comes first. For "base" both addresses end in "ggml-base.bin", and one
// snapshot of the settings keeps the owner the same in both.
std::vector<std::string> model_urls(std::string_view model) {
  const Sources s = sources();
  const std::string file = "ggml-" + std::string(model) + ".bin";
  const std::string tail = "/" + s.model_owner + "/whisper.cpp/resolve/main/" + file;
  return {"https://" + s.model_mirror_host + tail, "https://" + s.model_host + tail};
}

fs::path temp_path_for(const fs::path& dest) {
  fs::path tmp = dest;
  // Only the extension changes ("ggml-base.bin" becomes "ggml-base.part"), so the file stays in
  // the destination's folder, where a plain rename can move it.
  tmp.replace_extension(".part");
  return tmp;
}

// Answers 0, meaning "length unknown", for whatever is not one whole decimal number: "+12" gives
// 12, while "-1", "12, 12" and a value past 64 bits give 0.
uint64_t parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  uint64_t out = 0;
  const auto r = std::from_chars(value.data(), value.data() + value.size(), out);
  if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return 0;
  return out;
}

// `cancel` may be null, `progress` and `check` may be empty, and an empty `sha256` skips the
// digest. The destination is untouched until the final rename, so a failure before it leaves an
// earlier file there as it was.
Status download_file(const std::string& url, const fs::path& dest, const ProgressFn& progress,
                     const std::atomic<bool>* cancel, std::string_view sha256, const BodyCheck& check) {
  auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  // The client watches the cancel too, so a server that stops sending cannot hold it.
  auto opened = net::HttpsGet::open(url, net::GetOptions{.ca_file = sources().ca_file, .cancel = cancel});
  const fs::path tmp = temp_path_for(dest);
  if (!opened) {
    // A cancel during the connection also arrives as a failed open, so it is told apart here and
    // reported as a cancel, not as a network error.
    if (cancelled()) {
      // A cancel leaves no temporary file behind, not even one of an earlier try.
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return fail(std::string(kMsgCancelled));
    }
    return fail(std::string(kMsgDownloadFailed) + url, std::move(opened).error());
  }
  net::HttpsGet& body = **opened;
  const auto length_header = body.header("Content-Length");
  const uint64_t announced = length_header ? parse_content_length(*length_header) : 0;

  // O_TRUNC starts from nothing: what an earlier try left is overwritten, not resumed.
  Fd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    return fail(Error::from_errno(std::string(kMsgTempCreateFailed) + path_text(tmp), errno));
  }
  auto discard = [&] {
    file.close();
    std::error_code ignored;
    fs::remove(tmp, ignored);
  };

  auto buffer = std::make_unique<char[]>(kReadBuffer);  // zero-filled, one per download
  uint64_t received = 0;
  for (;;) {
    if (cancelled()) {
      discard();
      return fail(std::string(kMsgCancelled));
    }
    auto got = body.read(buffer.get(), kReadBuffer);
    if (!got && cancelled()) {
      discard();
      return fail(std::string(kMsgCancelled));
    }
    const size_t n = MORVIX_TRY_CTX(std::move(got), kMsgInterrupted);
    if (n == 0) break;
    if (const int err = write_fd_all(file.get(), buffer.get(), n); err != 0)
      return fail(Error::from_errno(err));
    received += n;
    // `announced` is 0 when the length is unknown, so a callback must not divide by it unchecked.
    if (progress) progress(received, announced);
  }
  // On disk before it takes the destination's name: a crash must not leave a short file there,
  // which the installer would take for a finished component.
  if (::fsync(file.get()) != 0) return fail(Error::from_errno(errno));
  if (const int err = file.close(); err != 0) return fail(Error::from_errno(err));

  // A short body once renamed would count as an installed component and never be fetched again.
  if (received < announced) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(fill_placeholders(kMsgIncomplete, {decimal(received), decimal(announced)}));
  }
  if (!sha256.empty()) {
    if (auto checked = check_sha256(tmp, sha256); !checked) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return checked;
    }
  }
  // The check is given the temporary path, so it must not depend on the destination's name or
  // extension.
  if (check) {
    if (auto checked = check(tmp); !checked) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return checked;
    }
  }
  // Replaces an existing destination in one step: others see either the old file or the complete
  // new one.
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    return fail(Error::from_errno(std::string(kMsgRenameFailed) + path_text(dest), errno));
  }
  return {};
}

Result<std::string> file_sha256(const fs::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0)
    return fail(Error::from_errno(std::string(kMsgDigestUnreadable) + path_text(path), errno));
  // The deleter frees the context on the early error returns too.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 unavailable");
  auto buffer = std::make_unique<char[]>(65536);
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.get(), 65536);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same read is simply
      // repeated.
      if (errno == EINTR) continue;
      return fail(Error::from_errno(std::string(kMsgDigestUnreadable) + path_text(path), errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xa7 becomes "a7". The 32 bytes of a digest give 64 lower-case
    // characters.
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 15];
  }
  return hex;
}

bool valid_sha256_setting(std::string_view hex) {
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Status check_sha256(const fs::path& path, std::string_view expected_hex) {
  // Tested before the file is read, so a missing or malformed setting gets its own message instead
  // of looking like a mismatch.
  if (!valid_sha256_setting(expected_hex)) return fail(std::string(kMsgDigestNotSet));
  std::string expected;
  // file_sha256 writes lower case, so a setting in capitals is folded first; otherwise equal
  // digests would compare as different.
  for (char c : expected_hex) expected += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::string actual = MORVIX_TRY(file_sha256(path));
  if (actual != expected) {
    return fail(std::string(kMsgDigestMismatch) + path_text(path),
                Error("SHA-256 " + actual + ", expected " + expected));
  }
  return {};
}

}  // namespace morvix::whisper
