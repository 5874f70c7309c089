// The GTK engine's own types, shared by its files: the main-thread queue, a window with its web
// view, and GtkApp, the commands::App that the shell runs. Only app/src/shell/*.cpp include this.
#pragma once

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib's `Status` macro would shadow ours.
#undef Status

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/app.h"
#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "morvix/platform/backend.h"
#include "morvix/platform/capture_exclusion.h"
#include "morvix/platform/hotkey.h"
#include "shell/bridge.h"
#include "shell/hotkey.h"
#include "shell/media_server.h"
#include "shell/scheme.h"
#include "shell/shell.h"

namespace morvix::shell {

using commands::Answer;
using commands::App;
using commands::AppHandle;
using commands::AppState;

constexpr int kMainWidth = 1440, kMainHeight = 900, kMainMinWidth = 1100, kMainMinHeight = 720;
constexpr const char* kBackground = "#0b0f14";
constexpr int kResizeBand = 6;  // logical pixels at the edges of a frameless window
// The label of the window kept ahead, the query its page is loaded with and the event that starts
// it once build_window has put it on screen.
constexpr const char* kAheadLabel = "ahead";
constexpr std::string_view kAheadQuery = "?ahead";
constexpr std::string_view kPageOpenEvent = "page-open";
// After the main page has loaded and drawn a frame, the window kept ahead waits a moment, so that
// it takes nothing from the main page's first pictures; after a close it is made again at once
// (at idle).
constexpr int kAheadFirstDelayMs = 1000;

// With MORVIX_STARTUP_MARKS set, start-up's steps go to standard error as
// "morvix-startup NAME NS", NS on CLOCK_MONOTONIC (the start-up bench reads them).
inline constexpr const char* kStartupMarksVar = "MORVIX_STARTUP_MARKS";
void startup_mark(std::string_view name, int64_t monotonic_ns = -1);

[[noreturn]] inline void exit_now(int code) {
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
  std::vector<std::chrono::microseconds> web_process_ends;  // monotonic times of the page's web process dying
  // A window built for a page that has not loaded yet is mapped once it has: on screen, its page
  // takes every press. A focus asked for meanwhile is given then.
  bool show_when_loaded = false;
  bool focus_when_shown = false;
};

class GtkApp;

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
      if (w.show_when_loaded) {
        w.focus_when_shown = true;
        return;
      }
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
    return platform::backend().exclude_from_capture(native);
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
      const bool ahead = ahead_ && ahead_page_ == spec.page;
      Window& w = ahead ? adopt_ahead(spec.label)
                        : make_window(spec.label, spec.title.empty() ? "Morvix" : spec.title);
      if (!spec.title.empty()) gtk_window_set_title(GTK_WINDOW(w.window), spec.title.c_str());
      if (spec.bounds) {
        const auto& b = *spec.bounds;
        place(w, b.x, b.y, b.width, b.height);
        GdkRectangle r = logical(w, b);
        gtk_window_set_default_size(GTK_WINDOW(w.window), r.width, r.height);
      }
      gtk_window_set_keep_above(GTK_WINDOW(w.window), spec.keep_above);
      set_skip_taskbar(w, spec.skip_taskbar);
      if (ahead) {
        // Held until the page has loaded, when it has not yet; sent before the window maps, so
        // the page has started before the first press reaches it.
        deliver(w, event_script(kPageOpenEvent, "null"));
      } else {
        load_page(w, spec.page);
      }
      if (w.loaded) {
        gtk_widget_show_all(w.window);
      } else {
        w.show_when_loaded = true;
      }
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
  std::optional<std::string> media_url(const std::filesystem::path& path) override {
    if (!media_) return std::nullopt;
    return media_->url_of(path);
  }
  // Ends the media server's connections and thread before the program exits.
  void stop_media() { media_.reset(); }
  std::optional<std::string> pick_folder(std::string_view title) override;
  Result<bool> answer_folder_dialog(const std::optional<std::string>& folder) override;

  // ---- start-up ----
  // The dispatcher with every command, for the handle the hooks and commands get.
  void install_dispatcher(const AppHandle& self);
  // Toolkit and web view set-up, once GTK is up.
  Result<void> init(AppContext context);
  Status grab_hotkey(const HotKey& key);
  Window& make_main_window();
  // Once the main page has loaded and drawn a frame (the first time only): the pages are
  // composited from then on, and the window ahead is kept (not under WebDriver).
  void composite_after_first_frame();
  // Keeps a window with `page` loaded, never shown, for the next build_window of that page, which
  // then only maps it and tells its page (event kPageOpenEvent, to that page alone): a new web
  // view and its page cost most of a second on a busy machine. Made a moment after the call, and
  // again each time the one made before has been used and closed.
  void keep_window_ahead(std::string page);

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
  std::unique_ptr<Window> new_window(const std::string& label, const std::string& title);
  Window& adopt_ahead(const std::string& label);
  void schedule_window_ahead(int delay_ms);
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
    if (ahead_ && ahead_->view == view) return ahead_.get();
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
  // The window kept ahead (keep_window_ahead): not among windows_, so no label finds it and no
  // event reaches it until build_window takes it.
  std::unique_ptr<Window> ahead_;
  std::string ahead_page_;
  bool ahead_scheduled_ = false;
  bool composited_wait_ = false;  // composite_after_first_frame has asked for the first frame
  std::unique_ptr<platform::HotkeyGrab> hotkey_;
  // Set in init, before any page loads, and never replaced: other threads read it.
  std::unique_ptr<MediaServer> media_;
  std::atomic<uint64_t> excluded_window_{0};
  std::atomic<int> open_dialogs_{0};
  // A folder dialog on screen and the thread that waits for its answer.
  struct FolderDialog {
    std::promise<std::optional<std::string>> answer;
    GtkFileChooserNative* dialog = nullptr;
    GtkApp* self = nullptr;
    std::optional<std::string> chosen;  // an answer given for its user
  };
  // Oldest first (main thread only).
  std::vector<FolderDialog*> dialogs_;
  bool main_handed_to_automation_ = false;
  int automation_windows_ = 0;
  bool closing_ = false;
};

}  // namespace morvix::shell
