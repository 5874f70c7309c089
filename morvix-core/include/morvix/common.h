// Small shared helpers: text, files, environment, the recording clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/error.h"

// The root namespace, not morvix::common: every module uses these names unqualified.
namespace morvix {

// ---- text ----

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD (maximal subparts, as the
// Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);
// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// The UTF-8 sequence at the start of `bytes` (not empty). A well-formed one gives its code point
// and length; an ill-formed one gives `valid` false and the length of its maximal subpart (at
// least 1): the bytes that one U+FFFD replaces.
struct Utf8Step {
  char32_t code_point = 0;
  size_t length = 1;
  bool valid = false;
};
Utf8Step next_utf8(std::string_view bytes);
// Removes characters of the Unicode White_Space property (U+3000 included) from both ends.
std::string_view trim_unicode(std::string_view text);
// Splits at LF; each line loses one CR before its LF. A final line without LF is kept when
// non-empty; "a\n" gives ["a"].
std::vector<std::string_view> split_lines(std::string_view text);
// The words of `text`: runs of characters between characters of the White_Space property.
std::vector<std::string_view> split_words(std::string_view text);
// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);
// `value` with exactly `decimals` digits after the point (at least 0), correctly rounded, never
// with an exponent: 1.5 and 3 give "1.500". Every finite value gets its whole text, however large;
// NaN and the infinities come out as "nan", "inf" and "-inf".
std::string fixed_decimals(double value, int decimals);
// Fills each "{}" of a message pattern with the next argument, in order; a "{}" left without an
// argument stays as it is.
std::string fill_placeholders(std::string_view pattern, std::initializer_list<std::string_view> args);

// ---- warnings ----

// The start of every warning line outside the export.
inline constexpr std::string_view kWarningPrefix = "警告：";
// Writes `line` and a newline to standard error in one write. The line starts with
// kWarningPrefix, or "[export]" in the export.
void warn(std::string_view line);

// ---- files ----

// `path` with its extension replaced by `ext` (which starts with a dot), following
// std::filesystem::path::replace_extension: capture.mp4 -> capture.events.json.
std::filesystem::path side_file(const std::filesystem::path& path, std::string_view ext);
// Writes `bytes` to a temporary file in the same folder, flushes it to disk and renames it over
// `path`. On any failure the old content of `path` stays and the temporary file is removed.
// Without `sync` nothing waits for the disk: for small notes written from threads that must not
// stall, which need to survive our process, not the machine.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, bool sync = true);
// Removes `path` if it is there; a failure is of no interest to the caller (clean-up of our own
// temporary and side files).
void remove_quietly(const std::filesystem::path& path);
// Writes all n bytes to fd (partial writes and EINTR handled); 0, or the errno of the failure.
int write_fd_all(int fd, const char* data, size_t n);
// Texts of the file reader's refusals.
namespace file_msg {
inline constexpr std::string_view kSymlink = "路径是符号链接";
inline constexpr std::string_view kNotRegular = "不是普通文件";
inline constexpr std::string_view kTooLarge = "文件过大";
}  // namespace file_msg

// Far above any real document (an hour's events document is about 32 MB).
inline constexpr uint64_t kMaxDocumentBytes = uint64_t{512} << 20;

// The one reader of documents: opened without blocking and without following a symlink in the
// last component, only a regular file, at most `max_bytes`. A FIFO, a device or a link to one put
// in place of a document is refused at once instead of hanging or filling memory.
Result<std::string> read_file(const std::filesystem::path& path, uint64_t max_bytes = kMaxDocumentBytes);
// The same for `name` inside the open folder `dir_fd`.
Result<std::string> read_file_at(int dir_fd, const char* name, uint64_t max_bytes = kMaxDocumentBytes);
// A media file about to be given to ffmpeg passes the same checks (regular file, no last
// symlink), so that ffmpeg never blocks on a FIFO or reads a device. Nothing at the path passes:
// ffmpeg's own error then names the missing file.
Status check_media_file(const std::filesystem::path& path);

// ---- environment ----

// The variable's value when set (also when empty).
std::optional<std::string> env_var(const char* name);
// True when the variable is present, whatever its value.
bool env_present(const char* name);

// ---- the recording's common clock ----

// CLOCK_MONOTONIC in nanoseconds; the performance counter of a recording.
uint64_t qpc_now();
// Ticks per second of qpc_now(): 1e9.
uint64_t qpc_freq();

// Anything that paces or measures time takes a Clock, so tests can drive it.
class Clock {
 public:
  virtual ~Clock() = default;
  // Counter value in ticks of qpc_freq() (nanoseconds).
  virtual uint64_t now() = 0;
  virtual void sleep_until(uint64_t deadline) = 0;
  virtual void sleep_for(uint64_t ns) = 0;
};

class RealClock final : public Clock {
 public:
  uint64_t now() override;
  void sleep_until(uint64_t deadline) override;
  void sleep_for(uint64_t ns) override;
  static RealClock& instance();
};

// A clock that moves only when told to or when slept on; thread-safe.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(uint64_t start = 1'000'000'000) : now_(start) {}
  uint64_t now() override;
  void sleep_until(uint64_t deadline) override;  // jumps forward to the deadline
  void sleep_for(uint64_t ns) override;          // jumps forward by ns
  void advance(uint64_t ns);
  void set(uint64_t t);

 private:
  std::atomic<uint64_t> now_;
};

}  // namespace morvix
