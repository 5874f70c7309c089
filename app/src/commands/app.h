// The application handle: what commands, hooks and job threads may ask of the running program
// (its shared state, its windows, its resource folder, the event channel to the pages). The
// desktop shell implements it with real windows; morvix-invoke and the tests implement it without
// any window at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_state.h"
#include "morvix/error.h"
#include "morvix/json/value.h"

namespace morvix::commands {

using Json = json::Value;

// Where events go: every page of every window. May be called from any thread; a failure to
// deliver is the sink's business and never reported back.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload` is already compact JSON text, written by our own writer.
  virtual void emit_event(std::string_view name, std::string_view payload) = 0;
};

class App : public EventSink {
 public:
  ~App() override = default;

  virtual AppState& state() = 0;

  // ---- windows, by label ("main", "picker") ----
  virtual bool has_window(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status unminimise(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  // The native window id; fails when the window has none yet.
  virtual Result<uint64_t> native_handle(std::string_view label) = 0;
  // Keeps the window out of every screen capture, ours included.
  virtual Status exclude_from_capture(uint64_t native) = 0;

  // ---- windows built at run time (the picker overlay) ----
  // Each has a default that answers "no window", so applications without windows need nothing.
  struct WindowSpec {
    std::string label;
    std::string page;  // a page of the embedded ui/, such as "picker.html"
    std::string title;
    // Given before the window maps and its page loads, so the page lays out at its real size.
    struct Bounds {
      int x = 0, y = 0, width = 0, height = 0;  // physical pixels of the screen
    };
    std::optional<Bounds> bounds{};
    bool keep_above = false;
    bool skip_taskbar = false;
  };
  virtual Status hide(std::string_view label);
  // Closes the window as its own close button would: it is destroyed (window `main` during a
  // take is hidden instead, and the program ends once the take has finished).
  virtual Status close(std::string_view label);
  // Builds and shows a window without system frame; a label in use is refused.
  virtual Status build_window(const WindowSpec& spec);
  // Position and size in physical pixels of the screen.
  virtual Status set_bounds(std::string_view label, int x, int y, int width, int height);
  virtual Status keep_above(std::string_view label, bool on);
  virtual Status skip_taskbar(std::string_view label, bool on);
  // Shows the system's folder dialog (no owner window) and waits for the user: the chosen
  // folder's path as the file system spells it (bytes, not always UTF-8), or nothing on cancel.
  // Blocks, so it is called from the blocking pool, never from the thread that runs the windows.
  virtual std::optional<std::string> pick_folder(std::string_view title);
  // Answers the oldest open folder dialog as its user would, choosing `folder` (or cancelling
  // when absent); false when none is open. Pages reach it only under automation.
  virtual Result<bool> answer_folder_dialog(const std::optional<std::string>& folder);

  // The folder the program's resource files lie in, when the shell can name one.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;

  // The address a page's <video> streams `path` (a file inside the data folder) from, when the
  // shell serves the data folder's videos; nothing without one (the page then reads the file
  // through the scheme) or for a path elsewhere. May be called from any thread.
  virtual std::optional<std::string> media_url(const std::filesystem::path& path);

  // ---- jobs (recording, export, recovery, async command tasks) ----
  // A job holds a token for its whole life; morvix-invoke waits until none is left.
  class JobToken {
   public:
    JobToken() = default;
    explicit JobToken(std::shared_ptr<void> hold) : hold_(std::move(hold)) {}
    void release() { hold_.reset(); }

   private:
    std::shared_ptr<void> hold_;
  };
  JobToken begin_job();
  int running_jobs() const;
  // Waits until no job runs; false when `timeout_ms` (negative: no limit) passed first.
  bool wait_jobs_idle(int64_t timeout_ms) const;

 private:
  struct Jobs;
  std::shared_ptr<Jobs> jobs_ = make_jobs();
  static std::shared_ptr<Jobs> make_jobs();
};

// A cloneable handle to the running application; job threads keep a copy for their whole life.
using AppHandle = std::shared_ptr<App>;

// Writes `payload` as compact JSON and sends it to every page.
void emit(App& app, std::string_view name, const Json& payload);

// Starts a detached job thread (default stack) that holds a job token until `body` returns.
// Exceptions thrown by `body` are caught and written to standard error as a warning line.
Status start_job_thread(const AppHandle& app, std::function<void()> body);

}  // namespace morvix::commands
