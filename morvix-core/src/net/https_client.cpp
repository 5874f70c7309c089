#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "morvix/common/text.h"
#include "morvix/net/https.h"

namespace morvix::net {

namespace {

// Body bytes held between the caller's reads; beyond this the transfer is paused, so memory does
// not grow with a fast server and a slow disk.
constexpr size_t kMaxPending = 256 * 1024;

// How long one wait on the socket may last when a cancel is to be noticed.
constexpr int kCancelPollMs = 100;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpsGet::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string pending;
  size_t pending_pos = 0;
  bool paused = false;
  bool body_started = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  curl_slist* headers = nullptr;
  const std::atomic<bool>* cancel = nullptr;

  ~Impl() {
    if (easy != nullptr) {
      if (multi != nullptr) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t bytes = size * n;
    self->body_started = true;
    if (self->pending.size() - self->pending_pos >= kMaxPending) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->pending_pos == self->pending.size()) {
      self->pending.clear();
      self->pending_pos = 0;
    }
    self->pending.append(data, bytes);
    return bytes;
  }

  bool cancelled() const { return cancel != nullptr && cancel->load(); }

  // Called by the client while it transfers or waits; a non-zero answer aborts the transfer.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(user)->cancelled() ? 1 : 0;
  }

  // One round of the transfer: moves what the socket has, or waits up to a second for it (a tenth
  // of one when a cancel may come, so a stalled server does not hold it).
  void pump() {
    if (cancelled()) {
      done = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      return;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      done = true;
      result = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
      }
    }
    if (!done && running > 0 && pending_pos == pending.size())
      curl_multi_poll(multi, nullptr, 0, cancel != nullptr ? kCancelPollMs : 1000, nullptr);
  }

  Error error() const {
    if (result == CURLE_ABORTED_BY_CALLBACK && cancelled()) return Error(std::string(kCancelled));
    if (errbuf[0] != 0) return Error(errbuf);
    return Error(curl_easy_strerror(result));
  }

  // A body cut short of its Content-Length still counts as ended when a length was announced:
  // the caller's completeness check decides. Without one nothing tells a cut from an end.
  bool ended_cleanly() const {
    if (result == CURLE_OK) return true;
    if (result != CURLE_PARTIAL_FILE) return false;
    curl_off_t announced = -1;
    return curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
           announced > 0;
  }
};

HttpsGet::HttpsGet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsGet::~HttpsGet() = default;

Result<std::unique_ptr<HttpsGet>> HttpsGet::open(const std::string& url, const GetOptions& options) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->multi = curl_multi_init();
  impl->easy = curl_easy_init();
  if (impl->multi == nullptr || impl->easy == nullptr) return fail("curl initialisation failed");
  CURL* e = impl->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Downloads are code and models: plain http is never accepted, not even after a redirect.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);  // release assets live behind a redirect
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (options.fail_on_http_error) curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  if (!options.accept.empty()) {
    impl->headers = curl_slist_append(nullptr, ("Accept: " + options.accept).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl->headers);
  }
  // A stalled connection would hold the worker (and its cancel) forever; give up after a minute
  // without a byte.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, impl.get());
  if (options.cancel != nullptr) {
    impl->cancel = options.cancel;
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, impl.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }
  if (curl_multi_add_handle(impl->multi, e) != CURLM_OK) return fail("curl initialisation failed");

  // The response is there once its first body byte arrived or the transfer ended.
  while (!impl->body_started && !impl->done) impl->pump();
  if (impl->done && !impl->body_started && !impl->ended_cleanly()) return fail(impl->error());
  return std::unique_ptr<HttpsGet>(new HttpsGet(std::move(impl)));
}

long HttpsGet::status() const {
  long code = 0;
  curl_easy_getinfo(impl_->easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::optional<std::string> HttpsGet::header(const char* name) const {
  curl_header* h = nullptr;
  // Request -1: the last response of a redirect chain.
  if (curl_easy_header(impl_->easy, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr)
    return std::nullopt;
  return std::string(h->value);
}

Result<size_t> HttpsGet::read(char* buf, size_t cap) {
  Impl& s = *impl_;
  while (s.pending_pos == s.pending.size() && !s.done) {
    if (s.paused) {
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT);  // may deliver the held bytes right here
      continue;
    }
    s.pump();
  }
  if (s.pending_pos < s.pending.size()) {
    const size_t n = std::min(cap, s.pending.size() - s.pending_pos);
    std::memcpy(buf, s.pending.data() + s.pending_pos, n);
    s.pending_pos += n;
    return n;
  }
  if (s.ended_cleanly()) return size_t{0};
  return fail(s.error());
}

Result<std::string> HttpsGet::read_all(size_t max_bytes) {
  std::string body;
  char buf[64 * 1024];
  for (;;) {
    size_t n = MORVIX_TRY(read(buf, sizeof buf));
    if (n == 0) return body;
    if (body.size() + n > max_bytes)
      return fail(fill_placeholders("response body exceeds {} bytes", {std::to_string(max_bytes)}));
    body.append(buf, n);
  }
}

Result<Response> get(const std::string& url, const GetOptions& options, size_t max_bytes) {
  auto response = MORVIX_TRY(HttpsGet::open(url, options));
  Response out;
  out.status = response->status();
  out.body = MORVIX_TRY(response->read_all(max_bytes));
  return out;
}

}  // namespace morvix::net
