#include "shell/shell.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
// Xlib's `Status` macro would shadow ours.
#undef Status

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "commands/automation_commands.h"
#include "commands/dispatcher.h"
#include "commands/hooks.h"
#include "commands/locations.h"
#include "commands/record_commands.h"
#include "commands/recording_state.h"
#include "commands/tool_settings.h"
#include "morvix/common.h"
#include "morvix/platform/capture_exclusion.h"
#include "shell/bridge.h"
#include "shell/hotkey.h"
#include "shell/scheme.h"

namespace morvix::shell {

namespace {

using commands::Answer;
using commands::App;
using commands::AppHandle;
using commands::AppState;

constexpr int kMainWidth = 1440, kMainHeight = 900, kMainMinWidth = 1100, kMainMinHeight = 720;
constexpr const char* kBackground = "#0b0f14";
constexpr int kResizeBand = 6;  // logical pixels at the edges of a frameless window
// How long a main window closed mid-take waits for the recording to finish its files.
constexpr auto kCloseRecordingWait = std::chrono::seconds(60);

[[noreturn]] void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// ---- running code on the main thread ----

// GTK and WebKit are touched only on the main thread. Work from other threads goes through one
// queue in order, drained by one idle source, so events keep the order they were sent in.
class MainQueue {
 public:
  void set_main_thread() { main_ = std::this_thread::get_id(); }
  bool on_main() const { return std::this_thread::get_id() == main_; }

  void post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_);
    q_.push_back(std::move(fn));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
    }
  }

  // Runs `fn` on the main thread and gives its value; inline when already there.
  template <class F>
  auto call(F&& fn) -> std::invoke_result_t<F> {
    using T = std::invoke_result_t<F>;
    if (on_main()) return fn();
    std::packaged_task<T()> task(std::forward<F>(fn));
    auto fut = task.get_future();
    auto shared = std::make_shared<std::packaged_task<T()>>(std::move(task));
    post([shared] { (*shared)(); });
    return fut.get();
  }

 private:
  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<MainQueue*>(self_ptr);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(self->m_);
      batch.swap(self->q_);
      self->scheduled_ = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  std::thread::id main_;
  std::mutex m_;
  std::deque<std::function<void()>> q_;
  bool scheduled_ = false;
};

// ---- the application context, built on its own thread ----

struct AppContext {
  std::string bridge;
  std::vector<std::string_view> icons;
};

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

// ---- windows ----

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool loaded = false;
  std::vector<std::string> pending;  // event scripts held until the page has loaded
  // The last primary press on the page, which a drag started by the page uses.
  bool button_held = false;
  guint button = 0;
  double x_root = 0, y_root = 0;
  guint32 time = 0;
  std::vector<gint64> web_process_ends;  // monotonic times of the page's web process dying
};

class GtkApp;

struct HotkeyGrab {
  Display* display = nullptr;
  ::Window root = 0;
  KeyCode keycode = 0;
  unsigned modifiers = 0;
  bool key_down = false;
};

class GtkApp : public App {
 public:
  explicit GtkApp(Options options) : options_(std::move(options)) {}

  // ---- commands::App ----
  AppState& state() override { return state_; }
  void emit_event(std::string_view name, std::string_view payload) override {
    std::string script = event_script(name, payload);
    queue_.post([this, script = std::move(script)] {
      for (auto& w : windows_) deliver(*w, script);
    });
  }
  bool has_window(std::string_view label) override {
    return queue_.call([&] { return find(label) != nullptr; });
  }
  Status show(std::string_view label) override {
    return with_window(label, [](Window& w) { gtk_widget_show(w.window); });
  }
  Status unminimise(std::string_view label) override {
    return with_window(label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  Status focus(std::string_view label) override {
    return with_window(label, [](Window& w) {
      GdkWindow* gw = gtk_widget_get_window(w.window);
      guint32 t = gw ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
      gtk_window_present_with_time(GTK_WINDOW(w.window), t);
    });
  }
  Result<bool> is_visible(std::string_view label) override {
    bool visible = false;
    MORVIX_TRY(with_window(label, [&](Window& w) { visible = gtk_widget_get_visible(w.window); }));
    return visible;
  }
  Result<uint64_t> native_handle(std::string_view label) override {
    return queue_.call([&]() -> Result<uint64_t> {
      Window* w = find(label);
      if (!w) return fail("no window " + std::string(label));
      GdkWindow* gw = gtk_widget_get_window(w->window);
      if (!gw || !GDK_IS_X11_WINDOW(gw)) return fail("window " + std::string(label) + " has no X window yet");
      return static_cast<uint64_t>(gdk_x11_window_get_xid(gw));
    });
  }
  Status exclude_from_capture(uint64_t native) override {
    // X11 has no such window property: our own grabs rebuild what this program's windows cover.
    excluded_window_.store(native);
    return platform::exclude_from_capture(native);
  }
  std::optional<std::filesystem::path> resource_dir() override {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
  }
  Status hide(std::string_view label) override {
    return with_window(label, [](Window& w) { gtk_widget_hide(w.window); });
  }
  Status close(std::string_view label) override {
    return with_window(label, [](Window& w) { gtk_window_close(GTK_WINDOW(w.window)); });
  }
  Status build_window(const WindowSpec& spec) override {
    return queue_.call([&]() -> Status {
      if (find(spec.label)) return fail("window " + spec.label + " exists already");
      if (!find_page_file(spec.page)) return fail("no page " + spec.page);
      Window& w = make_window(spec.label, spec.title.empty() ? "Morvix" : spec.title);
      if (spec.bounds) {
        const auto& b = *spec.bounds;
        place(w, b.x, b.y, b.width, b.height);
        GdkRectangle r = logical(w, b);
        gtk_window_set_default_size(GTK_WINDOW(w.window), r.width, r.height);
      }
      gtk_window_set_keep_above(GTK_WINDOW(w.window), spec.keep_above);
      set_skip_taskbar(w, spec.skip_taskbar);
      gtk_widget_show_all(w.window);
      load_page(w, spec.page);
      return {};
    });
  }
  Status set_bounds(std::string_view label, int x, int y, int width, int height) override {
    if (width <= 0 || height <= 0) return fail("window size must be positive");
    return with_window(label, [&](Window& w) { place(w, x, y, width, height); });
  }
  Status keep_above(std::string_view label, bool on) override {
    return with_window(label, [&](Window& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
  }
  Status skip_taskbar(std::string_view label, bool on) override {
    return with_window(label, [&](Window& w) { set_skip_taskbar(w, on); });
  }
  std::optional<std::string> pick_folder(std::string_view title) override;

  // ---- start-up ----
  // The dispatcher with every command, for the handle the hooks and commands get.
  void install_dispatcher(const AppHandle& self);
  // Toolkit and web view set-up, once GTK is up.
  Result<void> init(AppContext context);
  Status grab_hotkey(const HotKey& key);
  Window& make_main_window();

  MainQueue& queue() { return queue_; }
  Window* find(std::string_view label) {
    for (auto& w : windows_) {
      if (w->label == label) return w.get();
    }
    return nullptr;
  }
  int open_dialogs() const { return open_dialogs_.load(); }

 private:
  template <class F>
  Status with_window(std::string_view label, F&& fn) {
    return queue_.call([&]() -> Status {
      Window* w = find(label);
      if (!w) return fail("no window " + std::string(label));
      fn(*w);
      return {};
    });
  }

  Window& make_window(const std::string& label, const std::string& title);
  static GdkRectangle logical(Window& w, const WindowSpec::Bounds& b) {
    int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    return GdkRectangle{b.x / scale, b.y / scale, std::max(1, b.width / scale),
                        std::max(1, b.height / scale)};
  }
  static void place(Window& w, int x, int y, int width, int height) {
    GdkRectangle r = logical(w, {x, y, width, height});
    gtk_window_move(GTK_WINDOW(w.window), r.x, r.y);
    gtk_window_resize(GTK_WINDOW(w.window), r.width, r.height);
  }
  static void set_skip_taskbar(Window& w, bool on) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), on);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w.window), on);
  }
  void load_page(Window& w, std::string_view page);
  void deliver(Window& w, const std::string& script) {
    if (!w.loaded) {
      w.pending.push_back(script);
      return;
    }
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  Window* find_view(WebKitWebView* view) {
    for (auto& w : windows_) {
      if (w->view == view) return w.get();
    }
    return nullptr;
  }

  // ---- signal handlers ----
  static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
  void handle_scheme(WebKitURISchemeRequest* request);
  void handle_call(WebKitURISchemeRequest* request, Window& from, const std::string& command);
  void handle_window_op(WebKitURISchemeRequest* request, Window& from, const std::string& op);
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static gboolean on_button(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);

  void close_main_mid_take();

  Options options_;
  AppContext context_;
  AppState state_;
  MainQueue queue_;
  AppHandle self_;  // the handle the hooks and the dispatcher get
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  HotkeyGrab hotkey_;
  std::atomic<uint64_t> excluded_window_{0};
  std::atomic<int> open_dialogs_{0};
  bool main_handed_to_automation_ = false;
  int automation_windows_ = 0;
  bool closing_ = false;
};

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

  std::vector<GdkPixbuf*> icons;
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

  settings_ = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings_, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings_, FALSE);
  webkit_settings_set_enable_webgl(settings_, TRUE);
  webkit_settings_set_enable_media(settings_, TRUE);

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
  auto w = std::make_unique<Window>();
  w->label = label;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(w->window), FALSE);
  w->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings", settings_, "user-content-manager",
      content_, "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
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
  windows_.push_back(std::move(w));
  return *windows_.back();
}

void GtkApp::load_page(Window& w, std::string_view page) {
  std::string uri = "morvix://app/" + std::string(page);
  webkit_web_view_load_uri(w.view, uri.c_str());
}

Window& GtkApp::make_main_window() {
  Window& w = make_window(main::kMainWindow, "Morvix");
  GtkWindow* win = GTK_WINDOW(w.window);
  gtk_window_set_default_size(win, kMainWidth, kMainHeight);
  GdkGeometry hints{};
  hints.min_width = kMainMinWidth;
  hints.min_height = kMainMinHeight;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_widget_show_all(w.window);
  load_page(w, "index.html");
  return w;
}

// ---- the hot key ----

Status GtkApp::grab_hotkey(const HotKey& key) {
  GdkDisplay* gdisplay = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(gdisplay)) return fail("the display is not an X11 display");
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdisplay);
  KeySym sym = XStringToKeysym(key.key.c_str());
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
  if (code == 0) return fail("the keyboard has no key " + key.key);
  unsigned mods = (key.ctrl ? ControlMask : 0) | (key.shift ? ShiftMask : 0) | (key.alt ? Mod1Mask : 0) |
                  (key.super ? Mod4Mask : 0);
  // The grab must hold whatever Caps Lock and Num Lock say.
  unsigned numlock = 0;
  if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
    KeyCode nl = XKeysymToKeycode(dpy, XK_Num_Lock);
    for (int m = 0; m < 8 && nl; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[m * map->max_keypermod + k] == nl) numlock = 1u << m;
      }
    }
    XFreeModifiermap(map);
  }
  ::Window root = DefaultRootWindow(dpy);
  gdk_x11_display_error_trap_push(gdisplay);
  for (unsigned extra : {0u, unsigned(LockMask), numlock, unsigned(LockMask) | numlock}) {
    XGrabKey(dpy, code, mods | extra, root, False, GrabModeAsync, GrabModeAsync);
  }
  int error = gdk_x11_display_error_trap_pop(gdisplay);
  if (error != 0) {
    gdk_x11_display_error_trap_push(gdisplay);
    for (unsigned extra : {0u, unsigned(LockMask), numlock, unsigned(LockMask) | numlock}) {
      XUngrabKey(dpy, code, mods | extra, root);
    }
    gdk_x11_display_error_trap_pop_ignored(gdisplay);
    if (error == BadAccess) return fail("another program holds the hot key " + options_.hotkey_text);
    return fail("the X server refused the hot key (error " + std::to_string(error) + ")");
  }
  // Held keys then repeat as presses alone, without a release between them.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(dpy, True, &supported);
  hotkey_ = HotkeyGrab{dpy, root, code, mods, false};
  gdk_window_add_filter(nullptr, &GtkApp::on_x_event, this);
  return {};
}

GdkFilterReturn GtkApp::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkApp*>(self_ptr);
  auto* ev = static_cast<XEvent*>(xevent);
  HotkeyGrab& hk = self->hotkey_;
  if ((ev->type != KeyPress && ev->type != KeyRelease) || ev->xkey.keycode != hk.keycode ||
      ev->xkey.window != hk.root) {
    // The Ctrl and Shift releases the grab brings along are not the hot key's.
    return GDK_FILTER_CONTINUE;
  }
  if (ev->type == KeyPress) {
    // A held key repeats its press: only the first one acts.
    if (hk.key_down) return GDK_FILTER_REMOVE;
    hk.key_down = true;
    main::on_hotkey(self->self_, main::KeyState::Pressed);
  } else {
    hk.key_down = false;
    main::on_hotkey(self->self_, main::KeyState::Released);
  }
  return GDK_FILTER_REMOVE;
}

// ---- the scheme: pages and calls ----

void GtkApp::on_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkApp*>(self)->handle_scheme(request);
}

// Takes over `bytes`.
void finish(WebKitURISchemeRequest* request, int status, const std::string& mime, GBytes* bytes,
            const std::string& content_type_header) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type_header.c_str());
  soup_message_headers_replace(headers, "Content-Security-Policy",
                               std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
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

std::string read_body(WebKitURISchemeRequest* request) {
  std::string out;
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return out;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(body);
  return out;
}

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
  std::string body = read_body(request);
  std::string type;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* v = soup_message_headers_get_one(h, "Content-Type")) type = v;
  }
  if (type.starts_with("application/octet-stream")) {
    call.bytes_payload = true;
  } else if (!body.empty()) {
    auto args = json::parse_value(body);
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

// ---- window signals ----

gboolean GtkApp::on_button(GtkWidget* widget, GdkEventButton* event, gpointer self_ptr) {
  auto* self = static_cast<GtkApp*>(self_ptr);
  Window* w = self->find_view(WEBKIT_WEB_VIEW(widget));
  if (!w || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (event->type == GDK_BUTTON_RELEASE) {
    w->button_held = false;
    return FALSE;
  }
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  GtkWindow* win = GTK_WINDOW(w->window);
  // A frameless window has no borders to pull: a band along its edges resizes it.
  int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  bool left = event->x < kResizeBand, right = event->x >= width - kResizeBand;
  bool top = event->y < kResizeBand, bottom = event->y >= height - kResizeBand;
  if (gtk_window_get_resizable(win) && !gtk_window_is_maximized(win) && (left || right || top || bottom)) {
    GdkWindowEdge edge = top      ? (left    ? GDK_WINDOW_EDGE_NORTH_WEST
                                     : right ? GDK_WINDOW_EDGE_NORTH_EAST
                                             : GDK_WINDOW_EDGE_NORTH)
                         : bottom ? (left    ? GDK_WINDOW_EDGE_SOUTH_WEST
                                     : right ? GDK_WINDOW_EDGE_SOUTH_EAST
                                             : GDK_WINDOW_EDGE_SOUTH)
                         : left   ? GDK_WINDOW_EDGE_WEST
                                  : GDK_WINDOW_EDGE_EAST;
    gtk_window_begin_resize_drag(win, edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                 event->time);
    return TRUE;
  }
  w->button_held = true;
  w->button = event->button;
  w->x_root = event->x_root;
  w->y_root = event->y_root;
  w->time = event->time;
  return FALSE;
}

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    // Our own pages only (and the blank page automation starts a new window with).
    if (!u.starts_with("morvix://app/") && u != "about:blank") {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void GtkApp::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
  auto* self = static_cast<GtkApp*>(self_ptr);
  Window* w = self->find_view(view);
  if (!w) return;
  if (event == WEBKIT_LOAD_STARTED) {
    w->loaded = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    w->loaded = true;
    auto pending = std::move(w->pending);
    w->pending.clear();
    for (auto& script : pending) self->deliver(*w, script);
  }
}

// A page whose web process crashed or ran out of memory would stay a blank window: it is loaded
// again, and events for it are held until it has. A page that dies three times within a minute is
// left, since loading it once more would not mend it.
void GtkApp::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                       gpointer self_ptr) {
  auto* self = static_cast<GtkApp*>(self_ptr);
  Window* w = self->find_view(view);
  if (!w || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  w->loaded = false;
  const gint64 now = g_get_monotonic_time();
  constexpr gint64 kWindow = 60 * G_USEC_PER_SEC;
  std::erase_if(w->web_process_ends, [&](gint64 t) { return now - t > kWindow; });
  w->web_process_ends.push_back(now);
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "内存超限" : "崩溃";
  if (w->web_process_ends.size() >= 3) {
    morvix::warn(std::string(morvix::kWarningPrefix) + "窗口 " + w->label +
                 " 的网页进程一分钟内第三次结束（" + why + "），不再重新载入");
    return;
  }
  morvix::warn(std::string(morvix::kWarningPrefix) + "窗口 " + w->label + " 的网页进程意外结束（" + why +
               "），重新载入页面");
  webkit_web_view_reload(view);
}

gboolean GtkApp::on_delete(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkApp*>(self_ptr);
  Window* w = nullptr;
  for (auto& win : self->windows_) {
    if (win->window == widget) w = win.get();
  }
  if (w && w->label == main::kMainWindow && commands::recording_running(self->state_)) {
    self->close_main_mid_take();
    return TRUE;
  }
  return FALSE;
}

// Closing the main window while a take runs: the take still gets its sound, camera and clicks.
// The windows go away at once; the process ends when the recording has emptied its slot.
void GtkApp::close_main_mid_take() {
  if (closing_) return;
  closing_ = true;
  for (auto& w : windows_) gtk_widget_hide(w->window);
  (void)commands::stop_record_body(state_);
  struct Wait {
    GtkApp* self;
    std::chrono::steady_clock::time_point deadline;
  };
  auto* wait = new Wait{this, std::chrono::steady_clock::now() + kCloseRecordingWait};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer p) -> gboolean {
        auto* wt = static_cast<Wait*>(p);
        if (commands::recording_running(wt->self->state_) &&
            std::chrono::steady_clock::now() < wt->deadline) {
          return G_SOURCE_CONTINUE;
        }
        if (wt->self->options_.on_last_window) {
          wt->self->options_.on_last_window();
        } else {
          exit_now(0);
        }
        return G_SOURCE_REMOVE;
      },
      wait, [](gpointer p) { delete static_cast<Wait*>(p); });
}

void GtkApp::on_destroy(GtkWidget* widget, gpointer self_ptr) {
  auto* self = static_cast<GtkApp*>(self_ptr);
  std::string label;
  for (auto it = self->windows_.begin(); it != self->windows_.end(); ++it) {
    if ((*it)->window == widget) {
      label = (*it)->label;
      self->windows_.erase(it);
      break;
    }
  }
  main::on_window_event(*self, label, main::WindowEventKind::Destroyed);
  if (self->windows_.empty()) {
    if (self->options_.on_last_window) {
      self->options_.on_last_window();
    } else {
      exit_now(0);
    }
  }
}

// ---- automation (WebDriver) ----

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Morvix");
  webkit_application_info_set_version(info, 0, 3, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_create_web_view), self);
  // The driver's session is over: so is the program.
  g_object_weak_ref(
      G_OBJECT(session), [](gpointer, GObject*) { exit_now(0); }, nullptr);
}

WebKitWebView* GtkApp::on_create_web_view(WebKitAutomationSession*, gpointer self_ptr) {
  auto* self = static_cast<GtkApp*>(self_ptr);
  if (!self->main_handed_to_automation_) {
    self->main_handed_to_automation_ = true;
    if (Window* main = self->find(main::kMainWindow)) return main->view;
  }
  Window& w = self->make_window("automation-" + std::to_string(++self->automation_windows_), "Morvix");
  gtk_window_set_default_size(GTK_WINDOW(w.window), kMainWidth, kMainHeight);
  gtk_widget_show_all(w.window);
  return w.view;
}

// ---- the folder dialog ----

std::optional<std::string> GtkApp::pick_folder(std::string_view title) {
  if (queue_.on_main()) {
    morvix::warn(std::string(morvix::kWarningPrefix) + "文件夹对话框不能在界面线程上等待");
    return std::nullopt;
  }
  struct Pending {
    std::promise<std::optional<std::string>> answer;
    GtkFileChooserNative* dialog = nullptr;
    GtkApp* self = nullptr;
  };
  auto* pending = new Pending;
  pending->self = this;
  auto fut = pending->answer.get_future();
  std::string title_text(title);
  queue_.post([pending, title_text] {
    pending->dialog = gtk_file_chooser_native_new(title_text.c_str(), nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog), FALSE);
    g_signal_connect(pending->dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       auto* pd = static_cast<Pending*>(p);
                       std::optional<std::string> out;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           out = std::string(name);
                           g_free(name);
                         }
                       }
                       pd->self->open_dialogs_.fetch_sub(1);
                       pd->answer.set_value(std::move(out));
                       g_object_unref(pd->dialog);
                       delete pd;
                     }),
                     pending);
    pending->self->open_dialogs_.fetch_add(1);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
  });
  return fut.get();
}

// ---- start-up ----

struct Started {
  std::shared_ptr<GtkApp> app;
};

Result<Started> start_up(Options options) {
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
  if (auto r = app->init(std::move(*context)); !r)
    return fail(std::string(kMsgStartFailed) + r.error().message());
  if (auto r = app->grab_hotkey(*hotkey); !r) return fail(std::string(kMsgStartFailed) + r.error().message());
  // 5. Window `main`, realised so that set-up finds its X window.
  Window& main_window = app->make_main_window();
  gtk_widget_realize(main_window.window);
  if (auto r = main::on_setup(app, commands::recover_interrupted); !r)
    return fail(std::string(kMsgStartFailed) + r.error().message());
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
