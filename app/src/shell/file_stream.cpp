/*
 * Serves one byte range of an open file as a GInputStream. file_range_stream_new hands over the
 * descriptor with the range's start and length, each read moves the offset on and shrinks what is
 * left, and close or finalize releases the descriptor.
 */
#include "shell/file_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace morvix::shell {

namespace {

struct FileRangeStream {
  GInputStream parent;
  int fd;
  uint64_t offset;
  uint64_t left;
};

struct FileRangeStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(FileRangeStream, file_range_stream, G_TYPE_INPUT_STREAM)

void close_fd(FileRangeStream* self) {
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
}

// Runs on a worker thread when WebKit reads asynchronously (the default read_async).
gssize file_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                              GError** error) {
  auto* self = reinterpret_cast<FileRangeStream*>(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  // With 100 bytes left, a count of 4096 asks for 100. A result of 0 tells GIO that the stream has
  // ended.
  const gsize want = static_cast<gsize>(std::min<uint64_t>(count, self->left));
  if (want == 0 || self->fd < 0) return 0;
  ssize_t n;
  do {
    // pread reads at the given offset and leaves the descriptor's own position alone.
    n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Saved first, as the calls below may change errno.
    const int err = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(err), g_strerror(err));
    return -1;
  }
  // A short read moves on by n only; a file shorter than the range ends the stream early with n at
  // 0.
  self->offset += static_cast<uint64_t>(n);
  self->left -= static_cast<uint64_t>(n);
  return n;
}

gboolean file_range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  close_fd(reinterpret_cast<FileRangeStream*>(stream));
  return TRUE;
}

// After an earlier close fd is already -1, so the descriptor is not closed twice.
void file_range_stream_finalize(GObject* object) {
  close_fd(reinterpret_cast<FileRangeStream*>(object));
  G_OBJECT_CLASS(file_range_stream_parent_class)->finalize(object);
}

void file_range_stream_class_init(FileRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = file_range_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = file_range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = file_range_stream_close;
}

// -1 stands for no descriptor; with 0, close_fd would close standard input.
void file_range_stream_init(FileRangeStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->left = 0;
}

}  // namespace

// The stream takes over fd and closes it, so the caller must not.
GInputStream* file_range_stream_new(int fd, uint64_t offset, uint64_t length) {
  auto* self = static_cast<FileRangeStream*>(g_object_new(file_range_stream_get_type(), nullptr));
  self->fd = fd;
  self->offset = offset;
  self->left = length;
  return G_INPUT_STREAM(self);
}

}  // namespace morvix::shell
