/*
 * Keeps the count of running jobs and supplies the answers of an application without windows. A
 * token from begin_job raises the count; when its last copy goes, the count falls and waiters in
 * wait_jobs_idle wake up. start_job_thread builds on this by handing a detached thread a token for
 * the run of its body.
 */
#include "commands/app.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/dispatcher.h"
#include "morvix/common/warn.h"

namespace morvix::commands {

struct App::Jobs {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  int running = 0;
};

std::optional<std::string> App::media_url(const std::filesystem::path&) { return std::nullopt; }

std::shared_ptr<App::Jobs> App::make_jobs() { return std::make_shared<Jobs>(); }

App::JobToken App::begin_job() {
  auto jobs = jobs_;
  {
    std::lock_guard<std::mutex> lock(jobs->m);
    ++jobs->running;
  }
  // The pointer is null, yet a shared_ptr built with a deleter still runs it when the last copy
  // goes, so copies of one token count as one job. The deleter owns a reference to the Jobs, so a
  // token may outlive the App.
  return JobToken(std::shared_ptr<void>(nullptr, [jobs](void*) {
    std::lock_guard<std::mutex> lock(jobs->m);
    --jobs->running;
    jobs->cv.notify_all();
  }));
}

int App::running_jobs() const {
  std::lock_guard<std::mutex> lock(jobs_->m);
  return jobs_->running;
}

bool App::wait_jobs_idle(int64_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(jobs_->m);
  auto idle = [&] { return jobs_->running == 0; };
  if (timeout_ms < 0) {
    jobs_->cv.wait(lock, idle);
    return true;
  }
  // Gives the predicate's value at the end of the wait, so a timeout of 0 just tells whether the
  // count is zero now.
  return jobs_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), idle);
}

namespace {
std::unexpected<Error> no_window(std::string_view label) { return fail("no window " + std::string(label)); }
}  // namespace

Status App::hide(std::string_view label) { return no_window(label); }
Status App::close(std::string_view label) { return no_window(label); }
Status App::build_window(const WindowSpec& spec) { return no_window(spec.label); }
Status App::set_bounds(std::string_view label, int, int, int, int) { return no_window(label); }
Status App::keep_above(std::string_view label, bool) { return no_window(label); }
Status App::skip_taskbar(std::string_view label, bool) { return no_window(label); }
std::optional<std::string> App::pick_folder(std::string_view) { return std::nullopt; }

Result<bool> App::answer_folder_dialog(const std::optional<std::string>&) { return false; }

void emit(App& app, std::string_view name, const Json& payload) {
  app.emit_event(name, json::to_compact(payload));
}

Status start_job_thread(const AppHandle& app, std::function<void()> body) {
  // Taken before the thread exists, so a wait_jobs_idle called right after the start already
  // counts this job.
  auto token = app->begin_job();
  try {
    std::thread([body = std::move(body), token]() mutable {
      try {
        body();
      } catch (...) {
        warn(std::string(kWarningPrefix) + exception_text(std::current_exception()));
      }
      token.release();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error(e.what()));
  }
  return {};
}

}  // namespace morvix::commands
