// The screen capture on X11: a capture thread with a connection of its own waits for DAMAGE
// events on the root (monitor items) or on the window (window items, redirected with Composite
// so that its own pixels are kept when it is covered), and grabs at most once per minimum
// interval on average (GrabPacer). The pointer is never part of a grabbed image.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "morvix/common/clock.h"
#include "morvix/common/text.h"
#include "morvix/platform/capture_exclusion.h"
#include "morvix/platform/screen_capture.h"
#include "platform/linux/x11.h"
#include "platform/linux/x11_capture_text.h"
#include "platform/linux/x11_exclusion.h"
#include "platform/linux/x11_grab.h"

// Xlib defines a Status macro that would hide morvix::Status; it is dropped at once.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#undef Status
// clang-format on

namespace morvix::platform {

namespace msg = capture_messages;

namespace {

struct Box {
  int64_t x = 0, y = 0, w = 0, h = 0;
  bool meets(const XRectangle& r) const {
    return r.x < x + w && x < r.x + static_cast<int64_t>(r.width) && r.y < y + h &&
           y < r.y + static_cast<int64_t>(r.height);
  }
};

// Everything the capture thread owns; built and used on that thread only.
class Session {
 public:
  static Result<std::unique_ptr<Session>> open(const CaptureItem& item, const CaptureOptions& options) {
    auto session = std::unique_ptr<Session>(new Session());
    MORVIX_TRY(session->setup(item, options));
    return session;
  }

  // Runs until `halt` is set (or the wake pipe is written), the handler fails or the window closes.
  Status run(const FrameHandler& handler, const std::atomic<bool>& halt, int wake_fd) {
    Display* d = conn_->get();
    const int xfd = ConnectionNumber(d);
    GrabPacer pacer;
    while (!halt.load()) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        MORVIX_TRY(handle_event(ev));
      }
      int timeout_ns = -1;
      if (dirty_ && viewable_) {
        const uint64_t now = qpc_now();
        if (pacer.try_start(now)) {
          dirty_ = false;
          MORVIX_TRY(grab_and_hand_over(handler));
          continue;
        }
        timeout_ns = static_cast<int>(pacer.wait(now));
      }
      // The last call before the wait must say what it read: XFlush also reads events into Xlib's
      // queue, where the wait cannot see them, and DAMAGE reports nothing more until they are
      // handled. XPending flushes too and counts them.
      if (XPending(d) > 0) continue;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      timespec ts{0, timeout_ns};
      if (ppoll(fds, 2, timeout_ns < 0 ? nullptr : &ts, nullptr) < 0 && errno != EINTR) {
        return fail(Error::from_errno(errno));
      }
      if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) return fail(std::string(msg::kServerGone));
    }
    return {};
  }

 private:
  Session() = default;

  Status setup(const CaptureItem& item, const CaptureOptions& options) {
    conn_ = MORVIX_TRY(x11::Connection::open());
    Display* d = conn_->get();
    int error_base = 0;
    int major = 1, minor = 1;
    if (!XDamageQueryExtension(d, &damage_event_, &error_base) || !XDamageQueryVersion(d, &major, &minor)) {
      return fail(std::string(msg::kNoDamage));
    }
    int fixes_event = 0;
    int fixes_major = 2, fixes_minor = 0;
    if (!XFixesQueryExtension(d, &fixes_event, &error_base) ||
        !XFixesQueryVersion(d, &fixes_major, &fixes_minor)) {
      return fail(std::string(msg::kNoFixes));
    }
    parts_ = XFixesCreateRegion(d, nullptr, 0);

    const Window root = DefaultRootWindow(d);
    int depth = DefaultDepth(d, DefaultScreen(d));
    if (item.kind == CaptureItem::Kind::monitor) {
      XWindowAttributes root_attrs{};
      XGetWindowAttributes(d, root, &root_attrs);
      const int64_t right = int64_t{item.x} + item.width;
      const int64_t bottom = int64_t{item.y} + item.height;
      if (item.width == 0 || item.height == 0 || item.x < 0 || item.y < 0 || right > root_attrs.width ||
          bottom > root_attrs.height) {
        return fail(fill_placeholders(msg::kBadRect, {x11::decimal(item.width), x11::decimal(item.height),
                                                      x11::decimal(item.x), x11::decimal(item.y)}));
      }
      target_ = root;
      area_ = Box{item.x, item.y, item.width, item.height};
      viewable_ = true;
    } else {
      int composite_event = 0;
      int composite_major = 0, composite_minor = 2;
      if (!XCompositeQueryExtension(d, &composite_event, &error_base) ||
          !XCompositeQueryVersion(d, &composite_major, &composite_minor) ||
          (composite_major == 0 && composite_minor < 2)) {
        return fail(std::string(msg::kNoComposite));
      }
      const std::string id_text = x11::hex_id(item.window);
      if (item.window == 0 || item.window == root) return fail(fill_placeholders(msg::kNoWindow, {id_text}));
      window_ = static_cast<Window>(item.window);
      XWindowAttributes attrs{};
      {
        // Listening first, so that no change between the look and the redirection is missed.
        x11::ErrorTrap trap(d);
        XSelectInput(d, window_, StructureNotifyMask);
        const bool found = XGetWindowAttributes(d, window_, &attrs) != 0;
        if (trap.sync_and_check() != 0 || !found) return fail(fill_placeholders(msg::kNoWindow, {id_text}));
      }
      {
        x11::ErrorTrap trap(d);
        XCompositeRedirectWindow(d, window_, CompositeRedirectAutomatic);
        if (trap.sync_and_check() != 0) return fail(fill_placeholders(msg::kRedirectFailed, {trap.text()}));
      }
      target_ = window_;
      depth = attrs.depth;
      border_ = attrs.border_width;
      area_ = Box{0, 0, attrs.width, attrs.height};
      viewable_ = attrs.map_state == IsViewable;
      if (viewable_) name_pixmap();
    }
    {
      x11::ErrorTrap trap(d);
      damage_ = XDamageCreate(d, target_, XDamageReportNonEmpty);
      if (trap.sync_and_check() != 0) return fail(fill_placeholders(msg::kGrabFailed, {trap.text()}));
    }
    grabber_ = MORVIX_TRY(x11::ImageGrabber::create(d, depth, options.prefer_shm));
    dirty_ = true;  // the first frame comes at once
    return {};
  }

  void name_pixmap() {
    Display* d = conn_->get();
    x11::ErrorTrap trap(d);
    if (pixmap_ != 0) XFreePixmap(d, pixmap_);
    pixmap_ = XCompositeNameWindowPixmap(d, window_);
    if (trap.sync_and_check() != 0) pixmap_ = 0;
  }

  void drop_pixmap() {
    if (pixmap_ == 0) return;
    x11::ErrorTrap trap(conn_->get());
    XFreePixmap(conn_->get(), pixmap_);
    pixmap_ = 0;
  }

  Status handle_event(const XEvent& ev) {
    if (ev.type == damage_event_ + XDamageNotify) {
      Display* d = conn_->get();
      const auto& de = reinterpret_cast<const XDamageNotifyEvent&>(ev);
      if (window_ == 0 && de.damage != damage_) return note_covered_damage(de);
      if (window_ != 0) {
        XDamageSubtract(d, de.damage, None, None);
        dirty_ = true;
        return {};
      }
      // A monitor is one part of the root: keep a change only when it touches the rectangle.
      XDamageSubtract(d, de.damage, None, parts_);
      int count = 0;
      XRectangle* rects = XFixesFetchRegion(d, parts_, &count);
      for (int i = 0; i < count && !dirty_; ++i) dirty_ = area_.meets(rects[i]);
      if (rects != nullptr) XFree(rects);
      return {};
    }
    if (window_ == 0) return {};
    switch (ev.type) {
      case DestroyNotify:
        if (ev.xdestroywindow.window == window_) return fail(std::string(msg::kWindowClosed));
        break;
      case UnmapNotify:
        if (ev.xunmap.window == window_) {
          viewable_ = false;
          drop_pixmap();
        }
        break;
      case MapNotify:
        if (ev.xmap.window == window_) {
          viewable_ = true;
          name_pixmap();
          dirty_ = true;
        }
        break;
      case ConfigureNotify: {
        const XConfigureEvent& ce = ev.xconfigure;
        if (ce.window == window_ &&
            (ce.width != area_.w || ce.height != area_.h || ce.border_width != border_)) {
          area_ = Box{0, 0, ce.width, ce.height};
          border_ = ce.border_width;
          // The server gives a resized window a new pixmap; the old name shows the old size.
          if (viewable_) name_pixmap();
          dirty_ = true;
        }
        break;
      }
      default:
        break;
    }
    return {};
  }

  Status grab_and_hand_over(const FrameHandler& handler) {
    const uint32_t w = static_cast<uint32_t>(area_.w);
    const uint32_t h = static_cast<uint32_t>(area_.h);
    Result<MappedFrame> frame =
        window_ == 0   ? grabber_->grab(target_, static_cast<int>(area_.x), static_cast<int>(area_.y), w, h)
        : pixmap_ != 0 ? grabber_->grab(pixmap_, border_, border_, w, h)
                       : Result<MappedFrame>(fail(std::string("XCompositeNameWindowPixmap")));
    if (!frame) {
      if (window_ == 0) return fail(frame.error());
      // A window grab fails when the window has just gone or stopped being viewable (its parent
      // was unmapped); only the first ends the capture.
      Display* d = conn_->get();
      XWindowAttributes attrs{};
      x11::ErrorTrap trap(d);
      const bool found = XGetWindowAttributes(d, window_, &attrs) != 0;
      if (trap.sync_and_check() != 0 || !found) return fail(std::string(msg::kWindowClosed));
      viewable_ = attrs.map_state == IsViewable;
      if (viewable_) {
        name_pixmap();
        dirty_ = true;  // try again after the interval
      }
      return {};
    }
    if (window_ == 0) patch_excluded(*frame);
    try {
      return handler(*frame);
    } catch (const std::exception& e) {
      return fail(fill_placeholders(msg::kHandlerThrew, {e.what()}));
    } catch (...) {
      return fail(fill_placeholders(msg::kHandlerThrew, {"?"}));
    }
  }

  // ---- capture exclusion (monitor and region items) ----

  // The frame's excluded windows replaced by what lies beneath them; the windows that went into
  // the patch are watched, since their changes under our window never reach the root's DAMAGE.
  void patch_excluded(const MappedFrame& frame) {
    if (!capture_exclusion_on()) return;
    if (!patch_) patch_.emplace(conn_->get());
    // The mapping is the grabber's own buffer, written only here and by the grab.
    patch_->apply(const_cast<uint8_t*>(frame.data), frame.pitch, static_cast<int32_t>(area_.x),
                  static_cast<int32_t>(area_.y), frame.width, frame.height);
    Display* d = conn_->get();
    std::map<unsigned long, Damage> keep;
    x11::ErrorTrap trap(d);
    for (unsigned long w : patch_->sources()) {
      if (auto it = covered_.find(w); it != covered_.end()) {
        keep.insert(*it);
        covered_.erase(it);
      } else {
        keep.emplace(w, XDamageCreate(d, w, XDamageReportNonEmpty));
      }
    }
    for (auto& [w, damage] : covered_) XDamageDestroy(d, damage);
    (void)trap.sync_and_check();
    covered_ = std::move(keep);
  }

  Status note_covered_damage(const XDamageNotifyEvent& de) {
    x11::ErrorTrap trap(conn_->get());
    XDamageSubtract(conn_->get(), de.damage, None, None);
    (void)trap.sync_and_check();
    dirty_ = true;
    return {};
  }

  std::optional<x11::Connection> conn_;
  int damage_event_ = 0;
  XserverRegion parts_ = 0;
  Damage damage_ = 0;
  Window target_ = 0;
  Window window_ = 0;  // 0 for a monitor item
  Pixmap pixmap_ = 0;
  int border_ = 0;
  Box area_;
  bool viewable_ = false;
  bool dirty_ = false;
  // After the connection: the patch's shared memory is detached before it closes.
  std::optional<x11::ExclusionPatch> patch_;
  std::map<unsigned long, Damage> covered_;  // window -> its DAMAGE while it feeds the patch
  // Declared last: its shared-memory segment is detached before the connection closes.
  std::optional<x11::ImageGrabber> grabber_;
};

class X11Capture final : public ScreenCapture {
 public:
  ~X11Capture() override { (void)stop(); }

  static Result<std::unique_ptr<X11Capture>> start(const CaptureItem& item, FrameHandler handler,
                                                   const CaptureOptions& options) {
    auto capture = std::unique_ptr<X11Capture>(new X11Capture());
    if (pipe2(capture->wake_, O_CLOEXEC | O_NONBLOCK) != 0)
      return fail(std::string(msg::kWakeFailed), Error::from_errno(errno));
    std::promise<Status> started;
    std::future<Status> started_result = started.get_future();
    try {
      capture->thread_ = std::thread([c = capture.get(), item, options, handler = std::move(handler),
                                      started = std::move(started)]() mutable {
        pthread_setname_np(pthread_self(), "screen-grab");
        Result<std::unique_ptr<Session>> session = Session::open(item, options);
        if (!session) {
          started.set_value(fail(session.error()));
          return;
        }
        started.set_value({});
        c->result_ = (*session)->run(handler, c->halt_, c->wake_[0]);
      });
    } catch (const std::exception&) {
      return fail(std::string(msg::kThreadFailed));
    }
    Status ok = started_result.get();
    if (!ok) {
      capture->thread_.join();
      capture->joined_ = true;
      return fail(ok.error());
    }
    return capture;
  }

  Status stop() override {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (!joined_) {
      halt_ = true;
      if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
      if (thread_.joinable()) thread_.join();
      joined_ = true;
    }
    for (int& fd : wake_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    return result_;
  }

 private:
  X11Capture() = default;

  std::thread thread_;
  std::atomic<bool> halt_{false};
  int wake_[2] = {-1, -1};
  Status result_;
  std::mutex stop_mutex_;
  bool joined_ = false;
};

}  // namespace

Result<std::unique_ptr<ScreenCapture>> start_screen_capture(const CaptureItem& item, FrameHandler handler,
                                                            const CaptureOptions& options) {
  Result<std::unique_ptr<X11Capture>> capture = X11Capture::start(item, std::move(handler), options);
  if (!capture) {
    Error cause = std::move(capture.error());
    return fail(fill_placeholders(msg::kStartFailed, {cause.message()}), cause);
  }
  return std::unique_ptr<ScreenCapture>(std::move(*capture));
}

}  // namespace morvix::platform
