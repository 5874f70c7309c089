// The ScreenCast portal's request dance. Each call answers with a Request object whose Response
// signal carries the result; the signal can come before the call returns, so the Response of the
// path the request will have is subscribed before every call (the path is known beforehand from
// our unique name and the handle token we choose).
#include "platform/linux/wayland/portal.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>

#include "morvix/common/text.h"

namespace morvix::platform::wayland {

namespace {

namespace msg = capture_messages;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// A request the portal answers by itself; Start waits on a person choosing in the dialog.
constexpr auto kQuickAnswer = std::chrono::seconds(30);
constexpr auto kPersonAnswer = std::chrono::minutes(10);
// Response codes.
constexpr uint32_t kAnswerCancelled = 1;
// Restore tokens the portal hands out are UUIDs; anything longer than this was not written by us.
constexpr size_t kTokenMax = 256;
// persist_mode 2: the grant lasts until it is revoked, across runs of the program.
constexpr uint32_t kPersistUntilRevoked = 2;

std::atomic<uint32_t> g_token_counter{0};

std::string gerror_text(GError* e) {
  std::string text = e != nullptr && e->message != nullptr ? e->message : "";
  if (e != nullptr) g_error_free(e);
  return text;
}

template <class T, void (*Free)(T*)>
struct GFree {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};
using VariantPtr = std::unique_ptr<GVariant, GFree<GVariant, g_variant_unref>>;

void unref_object(GObject* o) { g_object_unref(o); }

// A main context of this thread for the duration of one pick, so the Response signals are
// delivered here and not to whatever loop the thread may belong to.
class OwnContext {
 public:
  OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~OwnContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

struct Answer {
  bool done = false;
  uint32_t code = 0;
  VariantPtr results;
};

void on_response(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                 gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &answer->code, &results);
  answer->results.reset(results);
  answer->done = true;
}

class Portal {
 public:
  Portal(GDBusConnection* bus, GMainContext* context) : bus_(bus), context_(context) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
      if (c == '.') c = '_';
    sender_ = sender;
  }

  uint32_t property(const char* name) {
    VariantPtr v(g_dbus_connection_call_sync(bus_, kPortalName, kPortalPath,
                                             "org.freedesktop.DBus.Properties", "Get",
                                             g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"),
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!v) return 0;
    VariantPtr inner(g_variant_get_child_value(v.get(), 0));
    VariantPtr value(g_variant_get_variant(inner.get()));
    return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value.get()) : 0;
  }

  std::string new_token() {
    return "morvix" + std::to_string(getpid()) + "_" + std::to_string(++g_token_counter);
  }

  // Calls `method` with `head` followed by the options (which gain the handle token) and waits for
  // its Response. The answer's code is the caller's to judge.
  Result<Answer> request(const char* method, GVariant* args_without_options, GVariantBuilder* options,
                         std::chrono::steady_clock::duration bound) {
    const std::string token = new_token();
    const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    Answer answer;
    // Subscribed before the call: the bus handles this connection's messages in order, so the
    // match rule is in place before the portal can answer.
    const guint sub =
        g_dbus_connection_signal_subscribe(bus_, kPortalName, kRequest, "Response", path.c_str(), nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);
    struct Unsubscribe {
      GDBusConnection* bus;
      guint sub;
      ~Unsubscribe() { g_dbus_connection_signal_unsubscribe(bus, sub); }
    } unsubscribe{bus_, sub};

    // The options go last in every call of the interface.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
    if (args_without_options != nullptr) {
      VariantPtr head(g_variant_ref_sink(args_without_options));
      const gsize n = g_variant_n_children(head.get());
      for (gsize i = 0; i < n; ++i) {
        VariantPtr child(g_variant_get_child_value(head.get(), i));
        g_variant_builder_add_value(&args, child.get());
      }
    }
    g_variant_builder_add_value(&args, g_variant_builder_end(options));
    GError* error = nullptr;
    VariantPtr handle(g_dbus_connection_call_sync(bus_, kPortalName, kPortalPath, kScreenCast, method,
                                                  g_variant_builder_end(&args), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (!handle)
      return fail(fill_placeholders(msg::kPortalFailed, {std::string(method) + ": " + gerror_text(error)}));
    const char* returned = nullptr;
    g_variant_get(handle.get(), "(&o)", &returned);
    if (path != returned) {
      // An old portal that chose its own path: too late to subscribe safely, so refuse it.
      return fail(fill_placeholders(msg::kPortalFailed, {std::string(method) + ": unexpected request path"}));
    }
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!answer.done && std::chrono::steady_clock::now() < until) {
      if (!g_main_context_iteration(context_, FALSE)) {
        // Nothing pending: wait a little for the next message rather than spin.
        g_usleep(5000);
      }
    }
    if (!answer.done)
      return fail(fill_placeholders(msg::kPortalFailed, {std::string(method) + ": no answer"}));
    return answer;
  }

 private:
  GDBusConnection* bus_;
  GMainContext* context_;
  std::string sender_;
};

Status judge(const Answer& answer) {
  if (answer.code == 0) return {};
  if (answer.code == kAnswerCancelled) return fail(std::string(msg::kPickCancelled));
  return fail(std::string(msg::kPickRefused));
}

bool offerable(std::string_view token) {
  if (token.empty() || token.size() > kTokenMax) return false;
  for (char c : token)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

}  // namespace

std::filesystem::path token_file(const std::filesystem::path& folder, SourceKind kind) {
  return folder / (kind == SourceKind::window ? "screencast-window.token" : "screencast-monitor.token");
}

std::optional<std::string> load_token(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string token(kTokenMax + 2, '\0');
  in.read(token.data(), static_cast<std::streamsize>(token.size()));
  token.resize(static_cast<size_t>(in.gcount()));
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (!offerable(token)) return std::nullopt;
  return token;
}

Status store_token(const std::filesystem::path& file, std::string_view token) {
  std::error_code ec;
  // A folder made here holds a grant to see the screen: its owner's alone.
  const std::filesystem::path folder = file.parent_path();
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno(errno));
  }
  const std::filesystem::path tmp = file.string() + ".tmp" + std::to_string(getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::from_errno(errno));
  // The mode of O_CREAT is only that of a new file: a left-over temporary keeps its own.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string bytes(token);
  bytes += '\n';
  ok = ok && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    const int e = ok ? errno : saved;
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(e));
  }
  return {};
}

struct PortalStream::FilterData {
  std::string session;
  std::shared_ptr<std::atomic<bool>> closed;
  std::shared_ptr<Watchers> watchers;
};

namespace {

// Runs on GDBus's worker thread for every message that arrives: the session's Closed signal is
// the desktop ending the stream.
GDBusMessage* watch_closed(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
  auto* d = static_cast<PortalStream::FilterData*>(data);
  const char* iface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  if (iface && member && path && std::strcmp(iface, kSession) == 0 && std::strcmp(member, "Closed") == 0 &&
      d->session == path && !d->closed->exchange(true)) {
    // Under the lock: a watcher that is being removed waits until its call is over.
    std::lock_guard lock(d->watchers->mutex);
    for (auto& [id, f] : d->watchers->list) f();
  }
  return message;
}

}  // namespace

PortalStream::~PortalStream() {
  if (bus_ != nullptr) {
    if (filter_ != 0) g_dbus_connection_remove_filter(bus_, filter_);
    if (!session_.empty() && !closed_->load()) {
      VariantPtr r(g_dbus_connection_call_sync(bus_, kPortalName, session_.c_str(), kSession, "Close",
                                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                               nullptr));
    }
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  delete filter_data_;
  if (remote_fd_ >= 0) ::close(remote_fd_);
}

int PortalStream::dup_remote() const { return remote_fd_ < 0 ? -1 : ::fcntl(remote_fd_, F_DUPFD_CLOEXEC, 3); }

uint64_t PortalStream::on_closed(std::function<void()> f) const {
  uint64_t id = 0;
  {
    std::lock_guard lock(watchers_->mutex);
    id = watchers_->next++;
    watchers_->list.emplace_back(id, f);
  }
  if (closed_->load()) f();
  return id;
}

void PortalStream::remove_on_closed(uint64_t id) const {
  std::lock_guard lock(watchers_->mutex);
  std::erase_if(watchers_->list, [id](const auto& w) { return w.first == id; });
}

Result<std::shared_ptr<PortalStream>> open_portal_stream(const PickRequest& request) {
  OwnContext context;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return fail(fill_placeholders(msg::kPortalMissing, {gerror_text(error)}));
  // A connection of our own: the session lives as long as it does, whoever else uses the bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) return fail(fill_placeholders(msg::kPortalMissing, {gerror_text(error)}));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  auto stream = std::shared_ptr<PortalStream>(new PortalStream());
  stream->bus_ = bus;
  stream->kind_ = request.kind;
  Portal portal(bus, context.get());

  const uint32_t version = portal.property("version");
  const uint32_t types = portal.property("AvailableSourceTypes");
  if (version == 0) return fail(fill_placeholders(msg::kPortalMissing, {kScreenCast}));
  const uint32_t wanted = request.kind == SourceKind::window ? 2u : 1u;
  if ((types & wanted) == 0) return fail(std::string(msg::kPickRefused));
  const uint32_t modes = portal.property("AvailableCursorModes");
  stream->cursor_mode_ = (modes & kCursorMetadata) != 0 ? kCursorMetadata : kCursorEmbedded;

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  const std::string session_token = portal.new_token();
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(session_token.c_str()));
  auto created = MORVIX_TRY(portal.request("CreateSession", nullptr, &options, kQuickAnswer));
  MORVIX_TRY(judge(created));
  const char* session = nullptr;
  // A string in the portal's description; an object path in some of its versions.
  if (!g_variant_lookup(created.results.get(), "session_handle", "&s", &session) &&
      !g_variant_lookup(created.results.get(), "session_handle", "&o", &session))
    return fail(fill_placeholders(msg::kPortalFailed, {"CreateSession: no session_handle"}));
  stream->session_ = session;
  auto* data = new PortalStream::FilterData{stream->session_, stream->closed_, stream->watchers_};
  stream->filter_data_ = data;
  stream->filter_ = g_dbus_connection_add_filter(bus, watch_closed, data, nullptr);

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(wanted));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  if (version >= 2)
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(stream->cursor_mode_));
  std::filesystem::path token_path;
  if (version >= 4 && !request.token_folder.empty()) {
    token_path = token_file(request.token_folder, request.kind);
    g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    if (auto token = load_token(token_path))
      g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
  }
  auto selected =
      MORVIX_TRY(portal.request("SelectSources", g_variant_new("(o)", session), &options, kQuickAnswer));
  MORVIX_TRY(judge(selected));

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  auto started =
      MORVIX_TRY(portal.request("Start", g_variant_new("(os)", session, ""), &options, kPersonAnswer));
  MORVIX_TRY(judge(started));
  VariantPtr streams(g_variant_lookup_value(started.results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
  if (!streams || g_variant_n_children(streams.get()) == 0) return fail(std::string(msg::kPortalNoStream));
  GVariant* props = nullptr;
  g_variant_get_child(streams.get(), 0, "(u@a{sv})", &stream->node_, &props);
  VariantPtr props_owned(props);
  int32_t x = 0, y = 0, w = 0, h = 0;
  // A window's stream tells neither where the window is nor its size (GNOME names the screen's):
  // its pictures and the cursor are measured from the window's own corner.
  if (request.kind == SourceKind::monitor) {
    if (g_variant_lookup(props, "position", "(ii)", &x, &y)) {
      stream->area_.x = x;
      stream->area_.y = y;
    }
    if (g_variant_lookup(props, "size", "(ii)", &w, &h)) {
      stream->area_.width = w;
      stream->area_.height = h;
    }
  }
  const char* restore = nullptr;
  if (!token_path.empty() && g_variant_lookup(started.results.get(), "restore_token", "&s", &restore) &&
      offerable(restore)) {
    // A grant that cannot be remembered costs only the dialog next time.
    (void)store_token(token_path, restore);
  }

  GUnixFDList* fds = nullptr;
  GVariantBuilder empty;
  g_variant_builder_init(&empty, G_VARIANT_TYPE_VARDICT);
  VariantPtr remote(g_dbus_connection_call_with_unix_fd_list_sync(
      bus, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", session, &empty), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &fds, nullptr, &error));
  if (!remote) return fail(fill_placeholders(msg::kPipeWireFailed, {gerror_text(error)}));
  std::unique_ptr<GObject, decltype(&unref_object)> fds_owned(G_OBJECT(fds), unref_object);
  int32_t index = -1;
  g_variant_get(remote.get(), "(h)", &index);
  stream->remote_fd_ = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (stream->remote_fd_ < 0) return fail(fill_placeholders(msg::kPipeWireFailed, {gerror_text(error)}));
  return stream;
}

}  // namespace morvix::platform::wayland
