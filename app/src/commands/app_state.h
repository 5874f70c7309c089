// The one state that commands, hooks and job threads share. Each slot has its own lock and is
// reachable only through `with`, which runs a function while the lock is held: no reference to
// the slot's value can leave the function, so nothing can wait on a thread, a child or a window
// while holding a lock by accident. A thread that already holds a slot lock and asks for another
// one aborts at once, so "never two locks at a time" is checked, not just hoped for.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

namespace morvix::commands {

namespace detail {
// True while this thread is inside some Slot::with.
inline thread_local bool holding_slot_lock = false;
}  // namespace detail

template <class T>
class Slot {
 public:
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Runs `fn(T&)` under the slot's lock and gives back what it returns. Keep `fn` short: look,
  // fill, empty or set a flag.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    if (detail::holding_slot_lock) {
      std::fputs("AppState: a second slot lock was requested while one is held\n", stderr);
      std::abort();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    detail::holding_slot_lock = true;
    struct Release {
      ~Release() { detail::holding_slot_lock = false; }
    } release;
    return std::forward<Fn>(fn)(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// A shared flag: the slot and the job each hold a reference, the job reads it without any lock,
// and emptying the slot never takes the flag away from a running job.
using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The running recording as the slot holds it; the recording thread holds the same object.
struct RecordingSession {
  std::atomic<bool> stop{false};
  std::atomic<bool> pause{false};
};

// Defined by the picker; the slot only keeps the last one.
struct PickerSession;

struct AppState {
  // The running recording, or null.
  Slot<std::shared_ptr<RecordingSession>> recording;
  // Cancel flag of the latest export, or null.
  Slot<Flag> export_cancel;
  // Cancel flag of the running transcription or component download (one slot for both), or null.
  Slot<Flag> job_cancel;
  // The picker session opened last; never emptied, the next one replaces it.
  Slot<std::shared_ptr<const PickerSession>> picker_session;
  // Take folders whose recording runs in this process; the recovery leaves them alone.
  Slot<std::set<std::filesystem::path>> take_folders;
  // Proxies being made in the background while the editor plays their take; one job each.
  Slot<std::set<std::filesystem::path>> proxies_in_making;
};

}  // namespace morvix::commands
