#include "morvix/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "morvix/common.h"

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

}  // namespace

struct Child::State {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;   // read by the drain thread only
  int stop_fd = -1;  // eventfd that tells the drain thread to finish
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

  auto state = std::make_unique<State>();
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->stop_fd < 0) return fail(Error::from_errno(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 0/1/2 clears close-on-exec on the child's copy only; every other descriptor of ours
  // is O_CLOEXEC and never reaches the child.
  if (options.in == Stdio::Pipe)
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.out == Stdio::Pipe)
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (options.err == Stdio::Pipe)
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  // The child starts with SIGPIPE at its default (we ignore it, and an ignored signal survives
  // exec) and with no signal blocked, whatever thread spawned it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, mask;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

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

  pid_t pid = -1;
  const bool bare_name = options.argv[0].find('/') == std::string::npos;
  const int rc = bare_name ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env)
                           : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error::from_errno(rc));

  state->pid = pid;
  state->outlives_us = options.new_session;
  std::swap(state->in_fd, in.write);
  std::swap(state->out_fd, out.read);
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
