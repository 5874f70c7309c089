#include "morvix/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "morvix/common/clock.h"
#include "morvix/common/text.h"

extern char** environ;

namespace morvix::process {

namespace {

using Clock = std::chrono::steady_clock;

// What is still read once the grace after the exit is over: what the pipe held, not a stream
// that a grandchild keeps writing.
constexpr size_t kFinalReadBytes = 1 << 20;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

Status make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// The child's environment: ours, with the options' variables set or replaced.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// ---- starting a program ----
//
// Every child gets PR_SET_PDEATHSIG, so an ffmpeg never outlives a killed recorder or preview. The
// kernel sends that signal when the *thread* that forked the child ends, not the process, so all
// children are forked by one thread that lives as long as the process does.

// Everything the child needs, prepared before the fork: between vfork and exec the child may only
// make system calls.
constexpr size_t kMaxExtraInputs = 8;

struct SpawnRequest {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  bool search_path = false;
  int stdio[3] = {-1, -1, -1};  // -1: the null device
  const int* extra = nullptr;   // read ends that become descriptors 3, 4, …
  size_t extra_count = 0;
  const char* cwd = nullptr;
  bool die_with_parent = true;
  bool new_session = false;
  int nice = 0;
  bool idle_class = false;
  pid_t parent = -1;
  int report = -1;  // close-on-exec pipe: the child writes its errno there when it cannot exec
  // Results.
  pid_t pid = -1;
  uint64_t started_at = 0;
  int error = 0;
  bool done = false;
};

[[noreturn]] void child_give_up(SpawnRequest* r, int err) {
  [[maybe_unused]] ssize_t w = ::write(r->report, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void child_exec(SpawnRequest* r) {
  if (r->new_session) ::setsid();
  // Threads the child starts (an encoder's) inherit it.
  if (r->nice > 0) ::setpriority(PRIO_PROCESS, 0, r->nice);
  if (r->idle_class) {
    struct sched_param none = {};
    ::sched_setscheduler(0, SCHED_IDLE, &none);
  }
  if (r->die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone between the fork and the prctl.
    if (::getppid() != r->parent) ::_exit(127);
  }
  // Handlers of ours must not run in the child; the signal mask (all blocked, inherited from the
  // spawning thread) is cleared only once they are gone. SIGPIPE goes back to its default.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
      struct sigaction def;
      std::memset(&def, 0, sizeof def);
      def.sa_handler = SIG_DFL;
      ::sigaction(sig, &def, nullptr);
    }
  }
  // Copies above every target first, so a source that is itself a target is not overwritten.
  const int above = 3 + static_cast<int>(r->extra_count);
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = r->stdio[i] >= 0 ? ::fcntl(r->stdio[i], F_DUPFD_CLOEXEC, above)
                              : ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (src[i] < 0) child_give_up(r, errno);
    if (src[i] < above) {
      const int moved = ::fcntl(src[i], F_DUPFD_CLOEXEC, above);
      if (moved < 0) child_give_up(r, errno);
      src[i] = moved;
    }
  }
  int extra[kMaxExtraInputs];
  for (size_t k = 0; k < r->extra_count; ++k) {
    extra[k] = ::fcntl(r->extra[k], F_DUPFD_CLOEXEC, above);
    if (extra[k] < 0) child_give_up(r, errno);
  }
  for (int i = 0; i < 3; ++i)
    if (::dup2(src[i], i) < 0) child_give_up(r, errno);
  for (size_t k = 0; k < r->extra_count; ++k)
    if (::dup2(extra[k], 3 + static_cast<int>(k)) < 0) child_give_up(r, errno);
  if (r->cwd != nullptr && ::chdir(r->cwd) != 0) child_give_up(r, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (r->search_path) {
    ::execvpe(r->program, r->argv, r->envp);
  } else {
    ::execve(r->program, r->argv, r->envp);
  }
  child_give_up(r, errno);
}

__attribute__((noinline)) void fork_and_exec(SpawnRequest* r) {
  r->parent = ::getpid();
  r->error = 0;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    r->error = errno;
    return;
  }
  r->report = report[1];
  // (Where vfork is a plain fork, as under some sanitizers, the pipe still carries the errno.)
  const pid_t pid = ::vfork();
  if (pid == 0) child_exec(r);
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    r->error = fork_error;
    return;
  }
  // Closed by the exec, or the errno of a child that could not exec.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r->error = err;
    return;
  }
  r->pid = pid;
  r->started_at = qpc_now();
}

class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: detached job threads may spawn at exit. A forked copy of this process has
    // no spawning thread, so it starts its own.
    static std::atomic<Spawner*> current{nullptr};
    Spawner* s = current.load();
    if (s == nullptr || s->owner_ != ::getpid()) {
      static std::mutex creating;
      std::lock_guard lock(creating);
      s = current.load();
      if (s == nullptr || s->owner_ != ::getpid()) {
        s = new Spawner();
        current.store(s);
      }
    }
    return *s;
  }

  void run(SpawnRequest& r) {
    if (!started_) {
      // Without the thread, the calling thread forks; its children then die when it ends.
      fork_and_exec(&r);
      return;
    }
    std::unique_lock lock(mutex_);
    queue_.push_back(&r);
    wake_.notify_all();
    done_.wait(lock, [&] { return r.done; });
  }

 private:
  Spawner() {
    sigset_t all, old;
    sigfillset(&all);
    // The thread starts with every signal blocked, so none is handled on its stack while a vfork
    // child borrows it.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      SpawnRequest* r = queue_.front();
      queue_.pop_front();
      lock.unlock();
      fork_and_exec(r);
      lock.lock();
      r->done = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<SpawnRequest*> queue_;
  bool started_ = false;
  pid_t owner_ = ::getpid();
};

}  // namespace

struct Child::State {
  pid_t pid = -1;
  uint64_t started_at = 0;
  int in_fd = -1;
  int out_fd = -1;
  std::vector<int> extra_fds;  // write ends of the extra inputs
  int err_fd = -1;             // read by the drain thread only
  int stop_fd = -1;            // eventfd that tells the drain thread to finish
  std::thread drain;
  mutable std::mutex err_mutex;
  std::string err_raw;
  bool drain_done = false;
  std::condition_variable drain_cv;

  bool reaped = false;
  bool outlives_us = false;
  ExitStatus status;
  Clock::time_point exited_at;

  ~State() {
    if (!reaped && pid > 0 && !outlives_us) {
      ::kill(pid, SIGKILL);
      reap_blocking();
    }
    finish_drain();
    close_fd(in_fd);
    close_fd(out_fd);
    for (int& fd : extra_fds) close_fd(fd);
    close_fd(stop_fd);
  }

  void drain_loop() {
    char buf[65536];
    bool stopping = false;
    size_t budget = kFinalReadBytes;
    for (;;) {
      pollfd fds[2] = {{err_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      // Once told to stop, take only what is already in the pipe: a grandchild that inherited
      // the write end may keep it open (and keep writing) for ever.
      const int r = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (r == 0) break;  // stopping and nothing more is waiting
      if (!stopping && (fds[1].revents & POLLIN)) {
        stopping = true;
        continue;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(err_fd, buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (n == 0) break;
        std::lock_guard lock(err_mutex);
        err_raw.append(buf, static_cast<size_t>(n));
        if (stopping && (budget -= std::min(budget, static_cast<size_t>(n))) == 0) break;
      }
    }
    std::lock_guard lock(err_mutex);
    drain_done = true;
    drain_cv.notify_all();
  }

  // Stops the drain thread; called once the child has been reaped.
  void finish_drain() {
    if (!drain.joinable()) {
      close_fd(err_fd);
      return;
    }
    // Output the child wrote before it exited is in the pipe already; a short grace lets the
    // drain catch up while a grandchild holding the pipe cannot stall us for longer.
    const auto deadline = (reaped ? exited_at : Clock::now()) + kStderrGrace;
    {
      std::unique_lock lock(err_mutex);
      drain_cv.wait_until(lock, deadline, [this] { return drain_done; });
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(stop_fd, &one, sizeof one);
    drain.join();
    close_fd(err_fd);
  }

  bool reap_blocking() {
    int st = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid, &st, 0);
      if (r == pid) break;
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    reaped = true;
    status = decode_status(st);
    exited_at = Clock::now();
    return true;
  }

  bool reap_nonblocking() {
    if (reaped) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return false;
    reaped = true;
    status = decode_status(st);
    exited_at = Clock::now();
    return true;
  }
};

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

Result<Child> Child::spawn(const SpawnOptions& options) {
  ignore_sigpipe();
  if (options.argv.empty() || options.argv[0].empty()) return fail(Error::from_errno(ENOENT));

  Pipe in, out, err;
  if (options.in == Stdio::Pipe) MORVIX_TRY(make_pipe(in));
  if (options.out == Stdio::Pipe) MORVIX_TRY(make_pipe(out));
  if (options.err == Stdio::Pipe) MORVIX_TRY(make_pipe(err));
  if (options.extra_inputs > kMaxExtraInputs) return fail(Error::from_errno(EINVAL));
  std::vector<Pipe> extra(options.extra_inputs);
  for (auto& p : extra) MORVIX_TRY(make_pipe(p));
  std::vector<int> extra_reads;
  for (const auto& p : extra) extra_reads.push_back(p.read);

  auto state = std::make_unique<State>();
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->stop_fd < 0) return fail(Error::from_errno(errno));

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.env.empty()) {
    env_storage = child_environment(options.env);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  SpawnRequest request;
  request.program = argv[0];
  request.argv = argv.data();
  request.envp = env;
  request.search_path = options.argv[0].find('/') == std::string::npos;
  request.stdio[0] = options.in == Stdio::Pipe ? in.read : -1;
  request.stdio[1] = options.out == Stdio::Pipe ? out.write : -1;
  request.stdio[2] = options.err == Stdio::Pipe ? err.write : -1;
  request.extra = extra_reads.data();
  request.extra_count = extra_reads.size();
  request.cwd = options.cwd ? options.cwd->c_str() : nullptr;
  // A child in a session of its own is meant to outlive us.
  request.die_with_parent = options.die_with_parent && !options.new_session;
  request.nice = options.nice;
  request.idle_class = options.idle_class;
  request.new_session = options.new_session;
  Spawner::instance().run(request);
  if (request.pid < 0) return fail(Error::from_errno(request.error != 0 ? request.error : ECHILD));
  const pid_t pid = request.pid;
  state->started_at = request.started_at;

  state->pid = pid;
  state->outlives_us = options.new_session;
  std::swap(state->in_fd, in.write);
  std::swap(state->out_fd, out.read);
  for (auto& p : extra) {
    state->extra_fds.push_back(-1);
    std::swap(state->extra_fds.back(), p.write);
  }
  if (options.err == Stdio::Pipe) {
    std::swap(state->err_fd, err.read);
    // Close our copy of the write end before draining, or the thread never sees end of file.
    close_fd(err.write);
    State* s = state.get();
    state->drain = std::thread([s] { s->drain_loop(); });
  }
  return Child(std::move(state));
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return state_->pid; }

uint64_t Child::started_at() const { return state_->started_at; }

Status Child::write_all(std::string_view bytes) {
  if (state_->in_fd < 0) return fail(std::string(kStdinNotOpen));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(state_->in_fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

void Child::close_stdin() { close_fd(state_->in_fd); }

bool Child::stdin_open() const { return state_->in_fd >= 0; }

int Child::stdin_fd() const { return state_->in_fd; }

int Child::extra_input_fd(size_t k) const { return k < state_->extra_fds.size() ? state_->extra_fds[k] : -1; }

void Child::close_extra_input(size_t k) {
  if (k < state_->extra_fds.size()) close_fd(state_->extra_fds[k]);
}

int enlarge_pipe(int fd) {
  long wanted = 1 << 20;
  if (std::FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
    long v = 0;
    if (std::fscanf(f, "%ld", &v) == 1 && v > 0) wanted = v;
    std::fclose(f);
  }
  // The per-user pipe budget may refuse the maximum; halving finds what it allows.
  for (long size = wanted; size >= 65536; size /= 2) {
    if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size)) >= 0) break;
  }
  return ::fcntl(fd, F_GETPIPE_SZ);
}

int Child::stdout_fd() const { return state_->out_fd; }

Result<std::string> Child::read_stdout_all() {
  State& s = *state_;
  if (s.out_fd < 0) return fail(std::string(kStdoutNotPiped));
  std::string out;
  char buf[65536];
  size_t budget = kFinalReadBytes;
  for (;;) {
    // As with standard error, a grandchild that inherited the pipe must not hold us once the
    // child itself has gone.
    int timeout = 100;
    if (s.reap_nonblocking()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(s.exited_at + kStderrGrace - Clock::now())
              .count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd p{s.out_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (r == 0) {
      if (s.reaped && timeout == 0) break;
      continue;
    }
    const ssize_t n = ::read(s.out_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (s.reaped && timeout == 0 && (budget -= std::min(budget, static_cast<size_t>(n))) == 0) break;
  }
  return out;
}

Result<ExitStatus> Child::wait() {
  State& s = *state_;
  // Nobody can write while we wait; an open input would keep a child that reads to its end alive.
  close_fd(s.in_fd);
  if (!s.reaped && !s.reap_blocking()) return fail(Error::from_errno(errno));
  s.finish_drain();
  return s.status;
}

std::optional<ExitStatus> Child::try_wait() {
  if (!state_->reap_nonblocking()) return std::nullopt;
  return state_->status;
}

void Child::kill() {
  State& s = *state_;
  if (!s.reaped) {
    ::kill(s.pid, SIGKILL);
    s.reap_blocking();
  }
  s.finish_drain();
}

void Child::signal(int sig) {
  // Once reaped the pid may belong to someone else.
  if (!state_->reaped) ::kill(state_->pid, sig);
}

std::string Child::stderr_text() const {
  std::lock_guard lock(state_->err_mutex);
  return utf8_lossy(state_->err_raw);
}

namespace {

// exec runs regular files only: a folder passes the access check and still cannot be run.
int start_error(const std::string& file) {
  if (::access(file.c_str(), X_OK) != 0) return errno;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return errno;
  return S_ISREG(st.st_mode) ? 0 : EACCES;
}

}  // namespace

Result<std::string> find_program(std::string_view program) {
  if (program.empty() || program.find('/') != std::string_view::npos) return fail(Error::from_errno(ENOENT));
  // The exec's own search: PATH's entries in turn (an empty one is the working folder), the
  // C library's default path without it; a file found but not executable is reported as such.
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path ? std::string_view(path) : std::string_view("/bin:/usr/bin");
  int err = ENOENT;
  for (size_t from = 0; from <= dirs.size();) {
    const size_t colon = std::min(dirs.find(':', from), dirs.size());
    const std::string_view dir = dirs.substr(from, colon - from);
    std::string file = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(program);
    const int e = start_error(file);
    if (e == 0) return file;
    if (e == EACCES) err = EACCES;
    from = colon + 1;
  }
  return fail(Error::from_errno(err));
}

Status check_startable(std::string_view program) {
  if (program.empty()) return fail(Error::from_errno(ENOENT));
  if (program.find('/') == std::string_view::npos) {
    MORVIX_TRY(find_program(program));
    return {};
  }
  const int e = start_error(std::string(program));
  if (e != 0) return fail(Error::from_errno(e));
  return {};
}

Result<Output> run(const SpawnOptions& options) {
  Child child = MORVIX_TRY(Child::spawn(options));
  child.close_stdin();
  Output result;
  if (options.out == Stdio::Pipe) result.out = MORVIX_TRY(child.read_stdout_all());
  result.status = MORVIX_TRY(child.wait());
  result.err = child.stderr_text();
  return result;
}

}  // namespace morvix::process
