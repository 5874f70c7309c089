/*
 * Checks that a model file is structurally whole without loading it: the walk goes through header,
 * mel filters, vocabulary and tensors, and compares the sizes they declare with the bytes the file
 * has. The file is opened once, its length is taken from that descriptor, and a small buffered
 * reader steps over the bulk data unread. Both public checks share this walk, and the one for
 * downloads adds a minimum size. The weights themselves are not examined.
 */
#include "morvix/whisper/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace morvix::whisper {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kGgmlMagic = 0x67676d6c;
constexpr int kHeaderFields = 11;  // vocabulary size ... weight type, after the magic number
// At most 4 bytes per element are needed by the kinds below, so a tensor within this limit stays
// under 2^42 bytes and the size arithmetic cannot overflow.
constexpr uint64_t kMaxElements = uint64_t{1} << 40;

// Bytes per block and elements per block of the tensor kinds models are published in.
struct TensorKind {
  uint64_t block_bytes;
  uint64_t block_elements;
};
// A tensor's size is its blocks times the bytes per block: 64 elements of type 2 are 2 blocks, or
// 36 bytes.
std::optional<TensorKind> tensor_kind(int32_t type) {
  switch (type) {
    case 0:
      return TensorKind{4, 1};  // f32
    case 1:
      return TensorKind{2, 1};  // f16
    case 2:
      return TensorKind{18, 32};  // q4_0
    case 3:
      return TensorKind{20, 32};  // q4_1
    case 6:
      return TensorKind{22, 32};  // q5_0
    case 7:
      return TensorKind{24, 32};  // q5_1
    case 8:
      return TensorKind{34, 32};  // q8_0
    case 9:
      return TensorKind{36, 32};  // q8_1
    case 10:
      return TensorKind{84, 256};  // q2_k
    case 11:
      return TensorKind{110, 256};
    case 12:
      return TensorKind{144, 256};
    case 13:
      return TensorKind{176, 256};
    case 14:
      return TensorKind{210, 256};  // q6_k
    case 30:
      return TensorKind{2, 1};  // bf16
    default:
      return std::nullopt;
  }
}

// Little-endian fields read through one buffer, skipping what is not looked at.
class Reader {
 public:
  // Borrows the descriptor; open_and_walk closes it after the walk.
  Reader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t pos() const { return pos_; }
  // Cannot wrap below zero, because skip and i32 test what is left before they move pos_.
  uint64_t left() const { return size_ - pos_; }
  bool skip(uint64_t n) {
    // Compared with what is left, not as pos_ + n, which could wrap for a huge n. Nothing is read
    // here, so passing over a large tensor costs no input.
    if (n > left()) return false;
    pos_ += n;
    return true;
  }
  std::optional<int32_t> i32() {
    if (left() < 4) return std::nullopt;
    // Refills when the four bytes are not all in the buffer. With 65536 bytes held from 0, a field
    // at 65534 would end at 65538, so the buffer is loaded again from 65534. The first call
    // refills because have_ is 0.
    if (pos_ < start_ || pos_ + 4 > start_ + have_) {
      const ssize_t n = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(pos_));
      if (n < 4) return std::nullopt;
      start_ = pos_;
      have_ = static_cast<uint64_t>(n);
    }
    uint32_t v;
    // Copied because a field may start at an unaligned address after names of odd length.
    std::memcpy(&v, buf_.data() + (pos_ - start_), 4);
    pos_ += 4;
    return static_cast<int32_t>(v);
  }

 private:
  int fd_;
  uint64_t size_;
  uint64_t pos_ = 0;
  uint64_t start_ = 0;
  uint64_t have_ = 0;
  std::array<char, 65536> buf_{};
};

// The format is read strictly in sequence: each part's position follows from the sizes before it,
// so the order of these steps is the file's layout.
Status walk(Reader& r) {
  auto magic = r.i32();
  if (!magic) return fail("empty or shorter than a model header");
  if (static_cast<uint32_t>(*magic) != kGgmlMagic) return fail("no ggml magic number at the start");
  for (int i = 0; i < kHeaderFields; ++i)
    if (!r.i32()) return fail("header cut short");
  auto n_mel = r.i32();
  auto n_fft = r.i32();
  if (!n_mel || !n_fft || *n_mel < 0 || *n_fft < 0) return fail("mel filters cut short");
  // Both factors are non-negative 32-bit values, so the product fits in 64 bits. For example, 80
  // by 201 filters take 64320 bytes.
  if (!r.skip(uint64_t(*n_mel) * uint64_t(*n_fft) * 4)) return fail("mel filters cut short");
  auto n_vocab = r.i32();
  if (!n_vocab || *n_vocab < 0) return fail("vocabulary cut short");
  for (int32_t i = 0; i < *n_vocab; ++i) {
    auto len = r.i32();
    // A negative length turns into at least 2147483648 here and is measured against the rest of
    // the file like any other.
    if (!len || !r.skip(static_cast<uint32_t>(*len))) return fail("vocabulary cut short");
  }
  // No tensor count is read: the list ends where the file does, so extra bytes at the end are
  // taken as another tensor's header.
  for (int tensor = 0; r.left() > 0; ++tensor) {
    const std::string where = "tensor " + std::to_string(tensor);
    auto dims = r.i32();
    auto name_len = r.i32();
    auto type = r.i32();
    if (!dims || !name_len || !type) return fail(where + " cut short");
    if (*dims < 1 || *dims > 4 || *name_len < 1) return fail(where + " has no valid header");
    uint64_t elements = 1;
    for (int32_t d = 0; d < *dims; ++d) {
      // The limit is divided by the product so far, which is at least 1, instead of multiplying
      // first: after 2^30 elements the next dimension may be at most 1024.
      auto ne = r.i32();
      if (!ne) return fail(where + " cut short");
      // Far past any model's tensor, and kept well inside 64 bits.
      if (*ne < 1 || static_cast<uint64_t>(*ne) > kMaxElements / elements)
        return fail(where + " has no valid header");
      elements *= static_cast<uint64_t>(*ne);
    }
    const auto kind = tensor_kind(*type);
    if (!kind) return {};  // a kind whose size is not known here: nothing more can be told
    if (elements % kind->block_elements != 0) return fail(where + " has no valid header");
    if (!r.skip(static_cast<uint64_t>(*name_len)) ||
        !r.skip(elements / kind->block_elements * kind->block_bytes))
      return fail(where + " cut short");
  }
  return {};
}

Result<uint64_t> open_and_walk(const fs::path& path) {
  // Not blocking on a pipe put in the model's place; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(Error::from_errno(errno));
  struct stat st;
  // Asks the open descriptor, not the path, so the type and length belong to the very file that is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  Reader r(fd, static_cast<uint64_t>(st.st_size));
  // Kept in a variable so that the descriptor is closed whether the walk succeeded or not.
  Status s = walk(r);
  ::close(fd);
  if (!s) return fail(std::move(s.error()));
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

Status check_model_file(const fs::path& path) {
  MORVIX_TRY(open_and_walk(path));
  return {};
}

Status check_downloaded_model(const fs::path& path) {
  const uint64_t size = MORVIX_TRY(open_and_walk(path));
  // Comes after the walk, so a damaged file gets the more exact message first.
  if (size < kMinModelDownloadBytes) return fail("far shorter than any model");
  return {};
}

}  // namespace morvix::whisper
