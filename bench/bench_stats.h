// What the side-by-side benches print beside their figures: medians, elapsed milliseconds, the
// machine's load average (the machine may be shared), processor time and the processes of a tree.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The middle value, or the mean of the two middle ones; 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The 1, 5 and 15 minute load averages as /proc gives them, or "?".
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  if (!(in >> a >> b >> c)) return "?";
  return a + " " + b + " " + c;
}

// Processor seconds of this process and of its children that have been waited for.
inline double cpu_now() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  }
  return total;
}

// The children of every thread of `pid`, from /proc.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream children(tasks + "/" + e->d_name + "/children");
      pid_t child;
      while (children >> child) out.push_back(child);
    }
    closedir(d);
  }
  return out;
}

// A process and everything it started, parents first.
inline std::vector<pid_t> tree_of(pid_t pid) {
  std::vector<pid_t> out = {pid};
  for (size_t i = 0; i < out.size(); ++i)
    for (pid_t c : children_of(out[i])) out.push_back(c);
  return out;
}

// Processor milliseconds of one process, from /proc.
inline double cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return 1000.0 * double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Processor milliseconds of a process and everything it started (the web processes).
inline double tree_cpu_ms(pid_t pid) {
  double total = 0;
  for (pid_t p : tree_of(pid)) total += cpu_ms(p);
  return total;
}

// Processor milliseconds of this process's threads by name (threads started by a named thread carry
// its name), read from /proc/self/task every 20 ms while it runs and once more at its end: a
// thread that ends between two readings loses at most what it used since the last.
class ThreadCpu {
 public:
  ThreadCpu()
      : sampler_([this] {
          while (!stop_.load()) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ThreadCpu(const ThreadCpu&) = delete;
  ThreadCpu& operator=(const ThreadCpu&) = delete;
  ~ThreadCpu() { finish(); }
  // Stops the readings; the milliseconds per thread name.
  std::map<std::string, double> finish() {
    if (sampler_.joinable()) {
      stop_.store(true);
      sampler_.join();
      sample();
    }
    std::map<std::string, double> by_name;
    for (const auto& [tid, seen] : last_)
      by_name[seen.first] += seen.second - (first_.count(tid) ? first_[tid] : 0);
    return by_name;
  }

 private:
  void sample() {
    DIR* d = opendir("/proc/self/task");
    if (!d) return;
    const bool starting = !started_;
    started_ = true;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string dir = std::string("/proc/self/task/") + e->d_name;
      std::ifstream stat(dir + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const size_t open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string name = line.substr(open + 1, close - open - 1);
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      unsigned long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
      }
      const double ms = 1000.0 * double(utime + stime) / double(sysconf(_SC_CLK_TCK));
      const long tid = std::stol(e->d_name);
      // Threads already running at the start count from there.
      if (starting) first_[tid] = ms;
      last_[tid] = {name, ms};
    }
    closedir(d);
  }

  std::map<long, double> first_;
  std::map<long, std::pair<std::string, double>> last_;
  bool started_ = false;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

}  // namespace bench
