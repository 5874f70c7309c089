// Bounded waits on conditions, for what another thread or process (the window manager, the X server,
// the sound server, a child) does in its own time. The bound only ends a wait that will never be
// met; a loaded machine meets the condition later, never fails it.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace morvix::testing {

// Polls `done` every `step` for up to `within`: whether it came true.
template <class F>
bool eventually(F done, std::chrono::milliseconds within = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

// The ids of this process's threads: a thread that ends leaves /proc/self/task.
inline std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ids.push_back(static_cast<pid_t>(std::atol(it->path().filename().c_str())));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The one thread that runs now and did not in `before` (0 when there is none or more than one).
inline pid_t new_thread(const std::vector<pid_t>& before) {
  pid_t found = 0;
  for (pid_t id : thread_ids()) {
    if (std::binary_search(before.begin(), before.end(), id)) continue;
    if (found != 0) return 0;
    found = id;
  }
  return found;
}

inline bool thread_gone(pid_t tid) {
  std::error_code ec;
  return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid), ec);
}

// Whether thread `tid` of this process sleeps in poll or ppoll with no time limit. A thread that
// waits for its sockets that way has handled all it was sent: whatever a server wrote to it before
// marks it runnable at once, and a runnable thread reads as "running".
inline bool parked(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  unsigned long a1 = 0, a2 = 0, a3 = 0;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (std::sscanf(text.c_str(), "%ld %lx %lx %lx", &nr, &a1, &a2, &a3) != 4) return false;
  if (nr == SYS_ppoll) return a3 == 0;  // no timespec
  if (nr == SYS_poll) return static_cast<int>(a3) < 0;
  return false;
}

}  // namespace morvix::testing
