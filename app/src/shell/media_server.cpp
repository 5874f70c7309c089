/*
 * Answers GET and HEAD requests for data files over local HTTP, whole or by byte range, from a
 * thread that runs its own GLib loop. MediaServer::start makes the token, starts the thread and
 * waits until it reports a port or an error; url_of then builds addresses from the origin and the
 * token. Each request goes through answer, which checks it, opens the file and sets the headers,
 * then lets send_next feed the body one piece at a time. The destructor posts a quit to that loop
 * and joins the thread before it releases the loop and context both sides use.
 */
#include "shell/media_server.h"

#include <libsoup/soup.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "commands/confined_paths.h"
#include "commands/data_files.h"
#include "shell/scheme.h"

namespace morvix::shell {

namespace {

constexpr std::size_t kTokenBytes = 32;
// What one connection holds of a file at a time: the next piece is read once this one is sent.
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr const char* kTransferKey = "morvix-transfer";

// Gives 64 lower-case hex digits, two for each random byte (0xa7 becomes "a7"), so the token fits
// in one path segment with no percent-encoding.
Result<std::string> random_token() {
  unsigned char raw[kTokenBytes];
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from `got` until the buffer is full. Any other error fails the start of the server, as there
  // is no weaker source to fall back on.
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Equal in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  // Leaving early on a different length tells nothing secret, as the token's length is fixed.
  // After that every byte pair is visited, and one differing bit anywhere leaves `diff` non-zero.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

// The rest of one answer's bytes, read as the connection takes them.
struct Transfer {
  int fd = -1;
  uint64_t offset = 0, left = 0;
  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }
};

// Appends the next piece; a file that ends early or fails to read ends the body there, and the
// short answer closes the connection.
void send_next(SoupServerMessage* msg, Transfer* t) {
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (t->left == 0 || t->fd < 0) {
    soup_message_body_complete(body);
    return;
  }
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kChunkBytes, t->left));
  // Must come from g_malloc: the body takes the buffer over below and releases it with g_free.
  auto* buf = static_cast<char*>(g_malloc(want));
  ssize_t n;
  do {
    // pread takes the position from the transfer, not from the descriptor. A read shorter than
    // `want` is no error: only the `n` bytes that came are counted, and the next piece starts
    // after them.
    n = ::pread(t->fd, buf, want, static_cast<off_t>(t->offset));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    g_free(buf);
    t->left = 0;
    soup_message_body_complete(body);
    return;
  }
  t->offset += static_cast<uint64_t>(n);
  t->left -= static_cast<uint64_t>(n);
  soup_message_body_append_take(body, reinterpret_cast<guchar*>(buf), static_cast<gsize>(n));
}

void refuse(SoupServerMessage* msg, guint status, std::string_view text) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(),
                                   text.size());
}

}  // namespace

// Lives behind a pointer, so its address stays the same when ownership passes from start to the
// MediaServer; the thread and the request handler hold that address raw.
struct MediaServer::Impl {
  std::string token, page_origin, host, origin;
  uint16_t port = 0;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  static void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
    static_cast<Impl*>(self)->answer(msg);
  }

  void answer(SoupServerMessage* msg);
};

void MediaServer::Impl::answer(SoupServerMessage* msg) {
  SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(out, "Cache-Control", "no-store");
  soup_message_headers_replace(out, "X-Content-Type-Options", "nosniff");

  const char* host_header = soup_message_headers_get_one(in, "Host");
  if (!host_header || host_header != host) return refuse(msg, SOUP_STATUS_FORBIDDEN, "Forbidden");
  const char* origin_header = soup_message_headers_get_one(in, "Origin");
  // A request with no Origin header is let through, and the token still has to match. One that
  // names an origin must name the page's own.
  if (origin_header && origin_header != page_origin) return refuse(msg, SOUP_STATUS_FORBIDDEN, "Forbidden");
  if (origin_header) {
    soup_message_headers_replace(out, "Access-Control-Allow-Origin", page_origin.c_str());
    soup_message_headers_replace(out, "Vary", "Origin");
  }

  const char* method = soup_server_message_get_method(msg);
  const bool head = std::strcmp(method, "HEAD") == 0;
  if (!head && std::strcmp(method, "GET") != 0) {
    soup_message_headers_replace(out, "Allow", "GET, HEAD");
    return refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "Method Not Allowed");
  }

  // "/<token>/<path under the data folder, percent-encoded>"; anything else is no file.
  std::string_view path = g_uri_get_path(soup_server_message_get_uri(msg));
  if (!path.starts_with('/')) return refuse(msg, SOUP_STATUS_NOT_FOUND, "Not Found");
  path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  // The token is compared before anything is decoded or opened, and a wrong one gets the same 404
  // as a missing file, so the answer does not show which of the two was wrong.
  if (slash == std::string_view::npos || !same_secret(path.substr(0, slash), token))
    return refuse(msg, SOUP_STATUS_NOT_FOUND, "Not Found");
  auto relative = percent_decode(path.substr(slash + 1));
  if (!relative) return refuse(msg, SOUP_STATUS_BAD_REQUEST, "Bad Request");
  if (relative->empty()) return refuse(msg, SOUP_STATUS_NOT_FOUND, "Not Found");

  auto file = commands::open_data_file(*relative);
  if (!file) {
    // The error's message is the only thing that tells a path outside the data folder (403) from a
    // file that cannot be opened (404), so this comparison depends on open_data_file using that
    // exact constant.
    const bool outside = file.error().message() == commands::kOutsideDataDir;
    return refuse(msg, outside ? SOUP_STATUS_FORBIDDEN : SOUP_STATUS_NOT_FOUND, file.error().message());
  }
  const uint64_t size = file->size();
  soup_message_headers_replace(out, "Accept-Ranges", "bytes");
  const char* range_header = soup_message_headers_get_one(in, "Range");
  std::optional<std::string_view> range;
  if (range_header) range = range_header;
  const ByteRange asked = parse_range(range, size);
  if (asked.kind == ByteRange::Kind::Unsatisfiable) {
    soup_message_headers_replace(out, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
    soup_message_headers_set_content_length(out, 0);
    return;
  }
  const bool part = asked.kind == ByteRange::Kind::Part;
  const uint64_t first = part ? asked.first : 0;
  // Both ends of a range are inclusive, hence the added one: first 100 and last 199 of a 1000-byte
  // file give 100 bytes and "bytes 100-199/1000".
  const uint64_t length = part ? asked.last - asked.first + 1 : size;
  if (part) {
    soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
    soup_message_headers_replace(out, "Content-Range",
                                 ("bytes " + std::to_string(asked.first) + "-" + std::to_string(asked.last) +
                                  "/" + std::to_string(size))
                                     .c_str());
  } else {
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  }
  soup_message_headers_replace(out, "Content-Type", content_type_for(*relative).c_str());
  soup_message_headers_set_content_length(out, static_cast<goffset>(length));
  // HEAD stops here with the same status and headers a GET would get, the length included. An
  // empty file stops here too, as it has no piece to send.
  if (head || length == 0) return;

  // The body is sent piece by piece and each piece dropped once written.
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  soup_message_body_set_accumulate(body, FALSE);
  // The descriptor passes from `file` to the transfer, which the message then owns and deletes
  // when it is finalised.
  auto* transfer = new Transfer{file->release(), first, length};
  g_object_set_data_full(G_OBJECT(msg), kTransferKey, transfer,
                         [](gpointer p) { delete static_cast<Transfer*>(p); });
  // Each written piece asks for the next, so the reading keeps pace with the connection. A 600 KiB
  // body goes out as 256, 256 and 88 KiB if no read falls short; the signal after the last finds
  // nothing left and completes the body.
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer) {
                     if (auto* t = static_cast<Transfer*>(g_object_get_data(G_OBJECT(m), kTransferKey)))
                       send_next(m, t);
                   }),
                   nullptr);
  // The first piece has to be appended by hand, since "wrote-chunk" comes only after something was
  // written.
  send_next(msg, transfer);
}

Result<std::unique_ptr<MediaServer>> MediaServer::start(std::string page_origin) {
  auto impl = std::make_unique<Impl>();
  impl->token = MORVIX_TRY(random_token());
  impl->page_origin = std::move(page_origin);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  std::promise<Result<uint16_t>> listening;
  auto ready = listening.get_future();
  Impl* self = impl.get();
  impl->thread = std::thread([self, &listening] {
    // Must come before the server is made and listens: libsoup attaches its sources to the
    // thread's default context, and this loop runs no other.
    g_main_context_push_thread_default(self->context);
    SoupServer* server = soup_server_new("server-header", nullptr, nullptr);
    // With no path given, the handler gets every request, so all refusals are made in answer.
    soup_server_add_handler(server, nullptr, &Impl::on_request, self, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      listening.set_value(fail(std::string("media server: ") + (error ? error->message : "cannot listen")));
      if (error) g_error_free(error);
    } else {
      // Listening on port 0 lets the system choose, so the real number has to be read back from
      // the server's address.
      uint16_t port = 0;
      GSList* uris = soup_server_get_uris(server);
      if (uris) port = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      if (port == 0) {
        listening.set_value(fail("media server: no port"));
      } else {
        listening.set_value(port);
        g_main_loop_run(self->loop);
      }
    }
    // Every connection is closed here, mid-answer or not; what the answers held goes with them.
    soup_server_disconnect(server);
    g_object_unref(server);
    // Runs what the disconnect left ready, without blocking, while this context is still the
    // thread's default.
    while (g_main_context_iteration(self->context, FALSE)) {
    }
    g_main_context_pop_thread_default(self->context);
  });
  auto port = ready.get();
  if (!port) {
    // On failure the thread never enters the loop and ends by itself, so no quit is needed. It
    // must still be joined, as destroying a joinable std::thread ends the program.
    impl->thread.join();
    g_main_loop_unref(impl->loop);
    g_main_context_unref(impl->context);
    return fail(port.error().message());
  }
  impl->port = *port;
  impl->host = "127.0.0.1:" + std::to_string(*port);
  impl->origin = "http://" + impl->host;
  return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaServer::~MediaServer() {
  // Through the server's own context, so a quit before its loop first runs is not lost.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->context);
  g_source_unref(quit);
  // The thread goes on using the context after the loop quits, to close connections and run what
  // is left, so both may be released only after the join.
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

uint16_t MediaServer::port() const { return impl_->port; }

const std::string& MediaServer::origin() const { return impl_->origin; }

// The address holds this run's port and token, so one kept from an earlier run will not open a
// file.
std::optional<std::string> MediaServer::url_of(const std::filesystem::path& path) const {
  auto address = commands::data_file_address(path);
  if (!address) return std::nullopt;
  return impl_->origin + "/" + impl_->token + "/" + *address;
}

}  // namespace morvix::shell
