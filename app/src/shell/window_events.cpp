// The window-event policies: pointer presses on frameless windows, which navigations a page may
// make, page loads, a crashed page, and closing windows (also during a take).
#include "commands/hooks.h"
#include "commands/picker_commands.h"
#include "commands/record_commands.h"
#include "commands/recording_state.h"
#include "morvix/common/warn.h"
#include "shell/gtk_app.h"
#include "shell/window_policy.h"

namespace morvix::shell {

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
  if (w->label == commands::kMainWindow) {
    static constexpr const char* kMarks[] = {"main-load-started", "main-load-redirected",
                                             "main-load-committed", "main-load-finished"};
    startup_mark(kMarks[event]);
  }
  if (event == WEBKIT_LOAD_STARTED) {
    w->loaded = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    w->loaded = true;
    if (w->label == commands::kMainWindow) self->composite_after_first_frame();
    auto pending = std::move(w->pending);
    w->pending.clear();
    for (auto& script : pending) self->deliver(*w, script);
    if (w->show_when_loaded) {
      w->show_when_loaded = false;
      gtk_widget_show_all(w->window);
      if (w->focus_when_shown) {
        w->focus_when_shown = false;
        GdkWindow* gw = gtk_widget_get_window(w->window);
        gtk_window_present_with_time(GTK_WINDOW(w->window),
                                     gw ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME);
      }
    }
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
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "内存超限" : "崩溃";
  if (on_web_process_end(w->web_process_ends, std::chrono::microseconds(g_get_monotonic_time())) ==
      CrashAnswer::GiveUp) {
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
  if (w && w->label == commands::kMainWindow && commands::recording_running(self->state_)) {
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
        if (close_wait_step(commands::recording_running(wt->self->state_), std::chrono::steady_clock::now(),
                            wt->deadline) == CloseWait::KeepWaiting) {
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
  commands::on_window_event(*self, label, commands::WindowEventKind::Destroyed);
  if (!self->windows_.empty()) self->schedule_window_ahead(0);
  if (self->windows_.empty()) {
    if (self->options_.on_last_window) {
      self->options_.on_last_window();
    } else {
      exit_now(0);
    }
  }
}

}  // namespace morvix::shell
