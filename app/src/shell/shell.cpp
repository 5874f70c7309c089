// The GTK engine: the windows and their web views, the pages and calls of the morvix:// scheme,
// the hot key's hand-over to the main thread, start-up and the test handle. The window-event
// policies, the automation hooks and the dialogs live in files of their own.
#include "shell/shell.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "commands/automation_commands.h"
#include "commands/confined_paths.h"
#include "commands/data_files.h"
#include "commands/hooks.h"
#include "commands/limits.h"
#include "commands/locations.h"
#include "commands/picker_commands.h"
#include "commands/record_commands.h"
#include "commands/tool_settings.h"
#include "morvix/common/env.h"
#include "morvix/common/files.h"
#include "morvix/common/warn.h"
#include "morvix/platform/backend.h"
#include "shell/bridge.h"
#include "shell/file_stream.h"
#include "shell/gtk_app.h"
#include "shell/window_policy.h"

namespace morvix::shell {

namespace {

// The pages' policy; init names the media server's origin in it before any page loads.
std::string& page_policy() {
  static std::string policy = content_security_policy();
  return policy;
}

Result<AppContext> build_context() {
  AppContext ctx;
  if (!find_page_file("index.html")) return fail("the embedded pages have no index.html");
  ctx.bridge = bridge_script();
  for (auto name : {"32x32.png", "128x128.png"}) {
    if (auto icon = find_icon(name)) ctx.icons.push_back(*icon);
  }
  return ctx;
}

// Runs build_context on a thread with an 8 MiB stack and waits for it.
Result<AppContext> build_context_on_big_stack() {
  struct Box {
    std::optional<Result<AppContext>> out;
  } box;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Box*>(p)->out.emplace(build_context());
        return nullptr;
      },
      &box);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::string(kMsgContextThread));
  pthread_join(thread, nullptr);
  return std::move(*box.out);
}

// Turns on the engine's feature of that name; one this engine does not have is left alone.
void enable_feature(WebKitSettings* settings, std::string_view id) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    if (id == webkit_feature_get_identifier(feature))
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(all);
}

}  // namespace

// ---- start-up of the app object ----

void GtkApp::install_dispatcher(const AppHandle& self) {
  self_ = self;
  queue_.set_main_thread();
  dispatcher_ = std::make_unique<commands::Dispatcher>(self);
  commands::register_all_commands(*dispatcher_);
  if (options_.automation) commands::register_automation_commands(*dispatcher_);
}

Result<void> GtkApp::init(AppContext context) {
  context_ = std::move(context);

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = std::string("window { background-color: ") + kBackground + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GList* icon_list = nullptr;
  for (auto bytes : context_.icons) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader))
        icon_list = g_list_append(icon_list, g_object_ref(pb));
    }
    g_object_unref(loader);
  }
  if (icon_list) {
    gtk_window_set_default_icon_list(icon_list);
    g_list_free_full(icon_list, g_object_unref);
  }

  // Local storage and the rest of the pages' data stay in the data folder, across runs.
  std::string base = (commands::data_dir() / "webview").string();
  std::string data_path = base + "/data", cache_path = base + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_path.c_str(), "base-cache-directory", cache_path.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kScheme).c_str(), &GtkApp::on_scheme, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
  }

  // The videos stream from the loopback media server; without it the pages fall back to reading
  // each file whole through the scheme.
  if (auto media = MediaServer::start(std::string(kOrigin))) {
    media_ = std::move(*media);
    page_policy() = content_security_policy(media_->origin());
  } else {
    morvix::warn(std::string(morvix::kWarningPrefix) + media.error().message());
  }

  settings_ = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings_, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings_, FALSE);
  webkit_settings_set_enable_webgl(settings_, TRUE);
  webkit_settings_set_enable_media(settings_, TRUE);
  // The main page's first picture is painted without compositing, which spares the web process
  // setting up GL (on a machine without a GPU, Mesa's software rasteriser: most of a second on
  // two busy cores) before it; compositing, which WebGL and video need, is turned on once that
  // picture is on screen (composite_after_first_frame).
  webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The compositor redraws only the parts of the window that changed: drawing all of it for every
  // new picture of the preview (or of any video) was most of a frame's time on a software GL.
  enable_feature(settings_, kCompositeDamageOnly);

  content_ = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(context_.bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  // Under WebDriver, the page tests' own script runs after the bridge and before the page's
  // scripts, so that it sees events the page gets while it loads.
  if (options_.automation) {
    if (auto path = morvix::env_var("MORVIX_AUTOMATION_SCRIPT")) {
      if (auto text = morvix::read_file(*path)) {
        WebKitUserScript* test_script =
            webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, test_script);
        webkit_user_script_unref(test_script);
      } else {
        morvix::warn(std::string(morvix::kWarningPrefix) + "MORVIX_AUTOMATION_SCRIPT " + *path + ": " +
                     text.error().full());
      }
    }
  }
  return {};
}

Window& GtkApp::make_window(const std::string& label, const std::string& title) {
  windows_.push_back(new_window(label, title));
  return *windows_.back();
}

std::unique_ptr<Window> GtkApp::new_window(const std::string& label, const std::string& title) {
  auto w = std::make_unique<Window>();
  w->label = label;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(w->window), FALSE);
  // Later windows (the picker) share the main page's web process: starting one of their own
  // costs a second or more on a busy machine, and as much memory again.
  Window* main = find(commands::kMainWindow);
  if (main && label != commands::kMainWindow && !label.starts_with("automation-")) {
    w->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "related-view", main->view, "settings", settings_, "user-content-manager",
        content_, "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  } else {
    w->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings", settings_, "user-content-manager",
        content_, "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  }
  GdkRGBA bg;
  gdk_rgba_parse(&bg, kBackground);
  webkit_web_view_set_background_color(w->view, &bg);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_add_events(GTK_WIDGET(w->view), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkApp::on_delete), this);
  g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkApp::on_destroy), this);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), this);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&GtkApp::on_web_process_terminated), this);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(&GtkApp::on_button), this);
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(&GtkApp::on_button), this);
  g_signal_connect(w->view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  // window.close() and WebDriver's close end the window as its close button would (a main
  // window closed mid-take still waits for the take).
  g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView* view, gpointer) {
                     gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
                   }),
                   nullptr);
  return w;
}

namespace {

// Resolves once the page has had its load event and drawn a frame after it, with the page's own
// timings: the wall-clock time origin and milliseconds after it.
constexpr const char* kAfterFirstFrame = R"JS(
return await new Promise((done) => {
  const frame = () => requestAnimationFrame(() => requestAnimationFrame(() => {
    const nav = performance.getEntriesByType('navigation')[0] || {};
    const marks = [['page-response-end', nav.responseEnd], ['page-dom-content-loaded', nav.domContentLoadedEventStart],
      ['page-load-event', nav.loadEventStart]];
    for (const p of performance.getEntriesByType('paint')) marks.push(['page-' + p.name, p.startTime]);
    marks.push(['page-frame-after-load', performance.now()]);
    done({origin: performance.timeOrigin, marks: marks.filter((m) => typeof m[1] === 'number')});
  }));
  if (document.readyState === 'complete') frame();
  else window.addEventListener('load', frame, {once: true});
});
)JS";

// The page's timings as start-up marks, on our monotonic clock.
void mark_page_timings(JSCValue* value) {
  if (!value || !jsc_value_is_object(value)) return;
  const int64_t wall_minus_mono_us = g_get_real_time() - g_get_monotonic_time();
  JSCValue* origin = jsc_value_object_get_property(value, "origin");
  JSCValue* marks = jsc_value_object_get_property(value, "marks");
  const double origin_ms = jsc_value_to_double(origin);
  int n = 0;
  if (jsc_value_is_array(marks)) {
    JSCValue* length = jsc_value_object_get_property(marks, "length");
    n = jsc_value_to_int32(length);
    g_object_unref(length);
  }
  for (int i = 0; i < n; ++i) {
    JSCValue* mark = jsc_value_object_get_property_at_index(marks, static_cast<guint>(i));
    JSCValue* name = jsc_value_object_get_property_at_index(mark, 0);
    JSCValue* at = jsc_value_object_get_property_at_index(mark, 1);
    char* text = jsc_value_to_string(name);
    const double wall_ns = (origin_ms + jsc_value_to_double(at)) * 1e6;
    startup_mark(text, static_cast<int64_t>(wall_ns) - wall_minus_mono_us * 1000);
    g_free(text);
    g_object_unref(at);
    g_object_unref(name);
    g_object_unref(mark);
  }
  g_object_unref(origin);
  g_object_unref(marks);
}

}  // namespace

void startup_mark(std::string_view name, int64_t monotonic_ns) {
  static const bool on = morvix::env_var(kStartupMarksVar).has_value();
  if (!on) return;
  if (monotonic_ns < 0) monotonic_ns = g_get_monotonic_time() * 1000;
  std::string line = "morvix-startup " + std::string(name) + " " + std::to_string(monotonic_ns) + "\n";
  std::fputs(line.c_str(), stderr);
}

void GtkApp::composite_after_first_frame() {
  Window* main = find(commands::kMainWindow);
  if (!main || composited_wait_) return;
  composited_wait_ = true;
  webkit_web_view_call_async_javascript_function(
      main->view, kAfterFirstFrame, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer p) {
        auto* self = static_cast<GtkApp*>(p);
        // A page that went away meanwhile ends the wait too.
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result,
                                                                                nullptr)) {
          mark_page_timings(v);
          g_object_unref(v);
        }
        startup_mark("main-page-drawn");
        webkit_settings_set_hardware_acceleration_policy(self->settings_,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
        // Not under WebDriver: a page made at run time is one more of its windows, which the page
        // tests count; their overlays are built when asked for, mapped once their page has loaded.
        if (!self->options_.automation) self->keep_window_ahead(std::string(commands::kPickerPage));
      },
      this);
}

void GtkApp::keep_window_ahead(std::string page) {
  ahead_page_ = std::move(page);
  // The window kept ahead loads in the main page's web process: made after that page's first
  // frame, or on a busy machine the main window stays blank while the other page loads.
  schedule_window_ahead(kAheadFirstDelayMs);
}

void GtkApp::schedule_window_ahead(int delay_ms) {
  if (ahead_page_.empty() || ahead_ || ahead_scheduled_ || closing_) return;
  ahead_scheduled_ = true;
  g_timeout_add_full(
      G_PRIORITY_LOW, static_cast<guint>(delay_ms),
      [](gpointer p) -> gboolean {
        auto* self = static_cast<GtkApp*>(p);
        self->ahead_scheduled_ = false;
        // Its web view shares the main page's process, so it waits for that one.
        if (self->ahead_ || self->closing_ || !self->find(commands::kMainWindow)) return G_SOURCE_REMOVE;
        self->ahead_ = self->new_window(kAheadLabel, "Morvix");
        std::string uri = "morvix://app/" + self->ahead_page_ + std::string(kAheadQuery);
        webkit_web_view_load_uri(self->ahead_->view, uri.c_str());
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

Window& GtkApp::adopt_ahead(const std::string& label) {
  ahead_->label = label;
  windows_.push_back(std::move(ahead_));
  return *windows_.back();
}

void GtkApp::load_page(Window& w, std::string_view page) {
  std::string uri = "morvix://app/" + std::string(page);
  webkit_web_view_load_uri(w.view, uri.c_str());
}

Window& GtkApp::make_main_window() {
  Window& w = make_window(commands::kMainWindow, "Morvix");
  GtkWindow* win = GTK_WINDOW(w.window);
  gtk_window_set_default_size(win, kMainWidth, kMainHeight);
  GdkGeometry hints{};
  hints.min_width = kMainMinWidth;
  hints.min_height = kMainMinHeight;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // The load starts the web process, which then starts up while the window is mapped.
  load_page(w, "index.html");
  startup_mark("main-page-asked");
  gtk_widget_show_all(w.window);
  startup_mark("main-window-shown");
  return w;
}

// ---- the hot key ----

Status GtkApp::grab_hotkey(const HotKey& key) {
  platform::HotkeySpec spec{key.ctrl, key.shift, key.alt, key.super, key.key, options_.hotkey_text};
  // The grab's thread reports; the hook runs on the main thread, in the order of the keys.
  auto grab = platform::backend().grab_hotkey(spec, [this](platform::HotkeyEdge edge) {
    const auto state =
        edge == platform::HotkeyEdge::Pressed ? commands::KeyState::Pressed : commands::KeyState::Released;
    queue_.post([this, state] { commands::on_hotkey(self_, state); });
  });
  if (!grab) return fail(grab.error().message());
  hotkey_ = std::move(*grab);
  return {};
}

// ---- the scheme: pages and calls ----

void GtkApp::on_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkApp*>(self)->handle_scheme(request);
}

namespace {

// Takes over `stream`. `extra` are further response headers, name and value.
void finish_stream(WebKitURISchemeRequest* request, int status, const std::string& mime, GInputStream* stream,
                   uint64_t length, const std::string& content_type_header,
                   std::initializer_list<std::pair<const char*, std::string>> extra = {}) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type_header.c_str());
  soup_message_headers_replace(headers, "Content-Security-Policy", page_policy().c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  for (const auto& [name, value] : extra) soup_message_headers_replace(headers, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Takes over `bytes`.
void finish(WebKitURISchemeRequest* request, int status, const std::string& mime, GBytes* bytes,
            const std::string& content_type_header) {
  finish_stream(request, status, mime, g_memory_input_stream_new_from_bytes(bytes), g_bytes_get_size(bytes),
                content_type_header);
  g_bytes_unref(bytes);
}

GBytes* bytes_of(std::string body) {
  auto* owned = new std::string(std::move(body));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& mime, std::string body,
            const std::string& content_type_header) {
  finish(request, status, mime, bytes_of(std::move(body)), content_type_header);
}

void finish_text(WebKitURISchemeRequest* request, int status, const std::string& text) {
  finish(request, status, "text/plain", text, "text/plain; charset=utf-8");
}

void finish_answer(WebKitURISchemeRequest* request, Answer answer) {
  switch (answer.kind) {
    case Answer::Kind::Json:
      finish(request, 200, "application/json", std::move(answer.body), "application/json; charset=utf-8");
      break;
    case Answer::Kind::Bytes:
      finish(request, 200, "application/octet-stream", std::move(answer.body), "application/octet-stream");
      break;
    case Answer::Kind::Error:
      finish_text(request, 400, answer.body);
      break;
  }
}

// A file of the data folder, whole or the one range asked for; the bytes are read as WebKit
// takes them.
void finish_data_file(WebKitURISchemeRequest* request, const Route& route,
                      const std::optional<std::string>& range) {
  auto file = commands::open_data_file(route.name);
  if (!file) {
    const bool outside = file.error().message() == commands::kOutsideDataDir;
    finish_text(request, outside ? 403 : 404, file.error().message());
    return;
  }
  const uint64_t size = file->size();
  const std::string mime = route.content_type.substr(0, route.content_type.find(';'));
  const ByteRange asked = parse_range(range, size);
  if (asked.kind == ByteRange::Kind::Unsatisfiable) {
    GInputStream* empty = g_memory_input_stream_new();
    finish_stream(request, 416, "text/plain", empty, 0, "text/plain; charset=utf-8",
                  {{"Content-Range", "bytes */" + std::to_string(size)}, {"Accept-Ranges", "bytes"}});
    return;
  }
  const bool part = asked.kind == ByteRange::Kind::Part;
  const uint64_t first = part ? asked.first : 0;
  const uint64_t length = part ? asked.last - asked.first + 1 : size;
  GInputStream* stream = file_range_stream_new(file->release(), first, length);
  if (part) {
    finish_stream(request, 206, mime, stream, length, route.content_type,
                  {{"Accept-Ranges", "bytes"},
                   {"Content-Length", std::to_string(length)},
                   {"Content-Range", "bytes " + std::to_string(asked.first) + "-" +
                                         std::to_string(asked.last) + "/" + std::to_string(size)}});
  } else {
    finish_stream(request, 200, mime, stream, length, route.content_type,
                  {{"Accept-Ranges", "bytes"}, {"Content-Length", std::to_string(length)}});
  }
}

// The call's body, or nothing when it is over kMaxCallBodyBytes: reading stops there.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  std::string out;
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return out;
  char buf[65536];
  bool over = false;
  for (;;) {
    gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    if (out.size() + static_cast<std::size_t>(n) > commands::kMaxCallBodyBytes) {
      over = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(body);
  if (over) return std::nullopt;
  return out;
}

}  // namespace

void GtkApp::handle_scheme(WebKitURISchemeRequest* request) {
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  std::string ipc, origin;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* v = soup_message_headers_get_one(h, std::string(kIpcHeader).c_str()))
      req.ipc_header = ipc = v;
    if (const char* v = soup_message_headers_get_one(h, "Origin")) req.origin = origin = v;
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::optional<std::string> page_origin;
  if (!req.origin && view) {
    if (const char* page = webkit_web_view_get_uri(view)) page_origin = origin_of(page);
    if (page_origin) req.origin = *page_origin;
  }
  Route route = route_request(req);
  switch (route.kind) {
    case Route::Kind::Refused:
      finish_text(request, route.status, route.text);
      return;
    case Route::Kind::File: {
      std::string mime = route.content_type.substr(0, route.content_type.find(';'));
      // The embedded files live as long as the program: no copy.
      finish(request, 200, mime, g_bytes_new_static(route.body.data(), route.body.size()),
             route.content_type);
      return;
    }
    case Route::Kind::DataFile: {
      std::optional<std::string> range;
      if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char* v = soup_message_headers_get_one(h, "Range")) range = v;
      }
      finish_data_file(request, route, range);
      return;
    }
    case Route::Kind::Command:
    case Route::Kind::WindowOp:
      break;
  }
  Window* from = find_view(view);
  if (!from) {
    finish_text(request, 403, "IPC calls are accepted only from the program's own windows");
    return;
  }
  if (route.kind == Route::Kind::Command) {
    handle_call(request, *from, route.name);
  } else {
    handle_window_op(request, *from, route.name);
  }
}

void GtkApp::handle_call(WebKitURISchemeRequest* request, Window& from, const std::string& command) {
  if (!command_allowed(from.label, command)) {
    finish_text(request, 403, command_refused_text(from.label, command));
    return;
  }
  commands::Call call;
  call.command = command;
  call.window = from.label;
  std::optional<std::string> body = read_body(request);
  if (!body) {
    finish_text(request, 413, std::string(kMsgCallTooLarge));
    return;
  }
  std::string type;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* v = soup_message_headers_get_one(h, "Content-Type")) type = v;
  }
  if (type.starts_with("application/octet-stream")) {
    call.bytes_payload = true;
  } else if (!body->empty()) {
    auto args = json::parse_value(*body);
    if (!args) {
      finish_text(request, 400, args.error().message());
      return;
    }
    call.args = std::move(*args);
  }
  g_object_ref(request);
  call.responder = commands::Responder([this, request](Answer answer) {
    // Async answers come from pool threads; the request is finished on the main thread.
    queue_.post([request, answer = std::move(answer)]() mutable {
      finish_answer(request, std::move(answer));
      g_object_unref(request);
    });
  });
  dispatcher_->dispatch_or_reject(std::move(call));
}

void GtkApp::handle_window_op(WebKitURISchemeRequest* request, Window& from, const std::string& op) {
  GtkWindow* win = GTK_WINDOW(from.window);
  finish(request, 200, "application/json", "null", "application/json; charset=utf-8");
  if (op == "minimize") {
    gtk_window_iconify(win);
  } else if (op == "toggle_maximize") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
  } else if (op == "close") {
    gtk_window_close(win);
  } else if (op == "start_dragging") {
    // Only while the press that asked for it is still held; a late request moves nothing.
    if (from.button_held) {
      gtk_window_begin_move_drag(win, static_cast<gint>(from.button), static_cast<gint>(from.x_root),
                                 static_cast<gint>(from.y_root), from.time);
    }
  }
}

// ---- start-up ----

namespace {

struct Started {
  std::shared_ptr<GtkApp> app;
};

// Read by the web process, which inherits our environment: set before any thread runs, and left
// alone when the user has chosen.
void choose_painting() {
  if (morvix::env_var(kCpuPaintingVar)) return;
  bool render_node = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) render_node = true;
  }
  const auto always_software = morvix::env_var("LIBGL_ALWAYS_SOFTWARE");
  const auto gallium = morvix::env_var("GALLIUM_DRIVER");
  if (gl_is_software(render_node, always_software, gallium)) g_setenv(kCpuPaintingVar, "1", FALSE);
}

Result<Started> start_up(Options options) {
  startup_mark("main");
  choose_painting();
  // The window class the desktop entry's StartupWMClass names, whatever file name started us.
  g_set_prgname("morvix");
  gdk_set_program_class("Morvix");
  // 1. The hot key's text.
  auto hotkey = parse_hotkey(options.hotkey_text);
  if (!hotkey) return fail(std::string(kMsgHotkeyText) + "：" + hotkey.error().message());
  if (options.automation) {
    // The driver's end is ours too, also when it dies without closing the session.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) exit_now(0);
    // The page tests point downloads and updates at their loopback servers; a file they named
    // but that cannot be applied would leave the real addresses in force.
    if (auto file = morvix::env_var(commands::kAutomationSettingsVar.data())) {
      if (auto r = commands::apply_tool_settings(*file); !r) {
        return fail(std::string(kMsgStartFailed) + std::string(commands::kAutomationSettingsVar) + " " +
                    *file + ": " + r.error().full());
      }
    }
  }
  // 2. The shared state and the dispatcher.
  auto app = std::make_shared<GtkApp>(std::move(options));
  app->install_dispatcher(app);
  // 3. The context, on its own big-stack thread.
  auto context = build_context_on_big_stack();
  if (!context) return fail(context.error().message());
  // 4. The toolkit, on X11 only (the hot key and the capture work with X windows).
  gdk_set_allowed_backends("x11");
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string(kMsgStartFailed) + "cannot open display " +
                (display ? display : "(DISPLAY is not set)"));
  }
  startup_mark("toolkit-up");
  if (auto r = app->init(std::move(*context)); !r)
    return fail(std::string(kMsgStartFailed) + r.error().message());
  startup_mark("web-context-up");
  if (auto r = app->grab_hotkey(*hotkey); !r) return fail(std::string(kMsgStartFailed) + r.error().message());
  // 5. Window `main`, realised so that set-up finds its X window.
  Window& main_window = app->make_main_window();
  gtk_widget_realize(main_window.window);
  if (auto r = commands::on_setup(app, commands::recover_interrupted); !r)
    return fail(std::string(kMsgStartFailed) + r.error().message());
  startup_mark("set-up-done");
  return Started{app};
}

}  // namespace

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == kAutomationFlag) o.automation = true;
  }
  return o;
}

int run(Options options) {
  bool automation = options.automation;
  auto started = start_up(std::move(options));
  if (!started) {
    std::string line = started.error().message() + "\n";
    std::fputs(line.c_str(), stderr);
    return kStartFailedCode;
  }
  if (automation) std::fputs("Morvix: automation is on; WebDriver may drive these windows\n", stderr);
  gtk_main();
  started->app->stop_media();
  exit_now(0);
}

struct Shell::Impl {
  std::shared_ptr<GtkApp> app;
};

Result<std::unique_ptr<Shell>> Shell::start(Options options) {
  auto started = start_up(std::move(options));
  if (!started) return fail(started.error().message());
  auto impl = std::make_unique<Impl>();
  impl->app = started->app;
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

commands::AppHandle Shell::app() const { return impl_->app; }

bool Shell::run_until(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Wakes at least every 10 ms, so a condition set by another thread is seen.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    GSource* s = g_main_context_find_source_by_id(nullptr, tick);
    if (s) g_source_destroy(s);
  }
  return true;
}

Result<std::string> Shell::eval(std::string_view label, std::string_view script, int timeout_ms) {
  Window* w = impl_->app->find(label);
  if (!w) return fail("no window " + std::string(label));
  struct Out {
    bool done = false;
    Result<std::string> value = std::string();
  };
  auto out = std::make_shared<Out>();
  auto* hold = new std::shared_ptr<Out>(out);
  webkit_web_view_call_async_javascript_function(
      w->view, std::string(script).c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        auto* h = static_cast<std::shared_ptr<Out>*>(p);
        GError* error = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!v) {
          (*h)->value = fail(error ? error->message : "script failed");
          if (error) g_error_free(error);
        } else {
          char* text = jsc_value_to_json(v, 0);
          (*h)->value = std::string(text ? text : "undefined");
          g_free(text);
          g_object_unref(v);
        }
        (*h)->done = true;
        delete h;
      },
      hold);
  if (!run_until([&] { return out->done; }, timeout_ms)) return fail("script timed out");
  return out->value;
}

bool Shell::page_loaded(std::string_view label) const {
  Window* w = impl_->app->find(label);
  return w && w->loaded;
}

int Shell::open_dialogs() const { return impl_->app->open_dialogs(); }

}  // namespace morvix::shell
