// A stream over one stretch of an open file, for the scheme's ranged answers: WebKit reads it in
// pieces on GLib's worker threads, so a long take's video is never held in memory whole nor read
// on the UI thread.
#pragma once

#include <gio/gio.h>

#include <cstdint>

namespace morvix::shell {

// Takes over `fd`; the stream gives `length` bytes from `offset` and closes the file with it.
GInputStream* file_range_stream_new(int fd, uint64_t offset, uint64_t length);

}  // namespace morvix::shell
