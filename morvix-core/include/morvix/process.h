// The one child-process runner: every ffmpeg, recogniser and helper call goes through it.
// vfork + exec of an argv vector (never a shell), every pipe O_CLOEXEC, SIGPIPE ignored
// process-wide, standard error drained by a thread from the start, children always reaped and
// killed by the kernel when our process dies (PR_SET_PDEATHSIG) unless they are asked to outlive it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvix/error.h"

namespace morvix::process {

enum class Stdio { Null, Pipe };

// Errors of the runner itself (the system's own errors carry the errno text).
inline constexpr std::string_view kStdinNotOpen = "standard input is not an open pipe";
inline constexpr std::string_view kStdoutNotPiped = "standard output is not a pipe";
// How long wait() and read_stdout_all() keep reading after the child has exited: output already
// written is collected, but a grandchild that inherited the pipe cannot hold the caller.
inline constexpr std::chrono::milliseconds kStderrGrace{500};

struct SpawnOptions {
  std::vector<std::string> argv;               // argv[0] is the program (a path, or a name looked up on PATH)
  std::optional<std::filesystem::path> cwd{};  // working directory of the child
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  std::vector<std::pair<std::string, std::string>> env{};  // variables set (or replaced) for the child
  // A session of its own (setsid) for a child that must outlive us (an installer): it is never
  // killed when the Child is discarded, and it gets no signal when we end.
  bool new_session = false;
  // Killed by the kernel when our process dies. Only a child that ends by itself at the end of
  // its piped input (an encoder, which then completes the file it writes) may outlive us.
  bool die_with_parent = true;
  // More piped inputs beside standard input: the child reads input k from file descriptor 3 + k
  // (ffmpeg's "pipe:3"), we write it through extra_input_fd(k). At most 8.
  size_t extra_inputs = 0;
  // Raises the child's nice value (0 keeps ours): work the user does not wait for, such as a proxy
  // made in the background, then gives way to a running take and to the window.
  int nice = 0;
  // Runs the child in the idle scheduling class, where it gets a processor only when nothing else
  // wants it (a nice value still takes its small share beside a take under load).
  bool idle_class = false;
};

struct ExitStatus {
  int code = -1;   // exit code when the child exited
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool signaled() const { return signal != 0; }
  bool success() const { return signal == 0 && code == 0; }
};

class Child {
 public:
  // Starts the child. A program that cannot be started fails with the errno text
  // ("No such file or directory"); callers add their own step name.
  static Result<Child> spawn(const SpawnOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that is still running when discarded is killed and reaped.
  ~Child();

  pid_t pid() const;
  // The recording clock (qpc_now) when the program had been started, read by the thread that
  // started it: later than the exec, and not later by the hand-over back to the caller.
  uint64_t started_at() const;

  // Writes all bytes to the child's standard input (partial writes and EINTR handled). Fails when
  // the input is not a pipe, was closed, or the child has gone (EPIPE): never kills our process.
  Status write_all(std::string_view bytes);
  void close_stdin();
  bool stdin_open() const;
  // The write end of the child's standard input (-1 unless piped and open). Owned by the Child.
  int stdin_fd() const;
  // The write end of extra input k (-1 once closed or when there is none). Owned by the Child.
  int extra_input_fd(size_t k) const;
  void close_extra_input(size_t k);

  // The read end of the child's standard output (-1 unless piped). Owned by the Child.
  int stdout_fd() const;
  // Reads standard output to its end (or until kStderrGrace after the child's exit).
  Result<std::string> read_stdout_all();

  // Closes standard input, waits for the exit and collects what standard error said. A piped
  // standard output must be read (read_stdout_all) before, or a child that fills it never ends.
  Result<ExitStatus> wait();
  // The exit status when the child has ended, without blocking.
  std::optional<ExitStatus> try_wait();
  // SIGKILL, then reaped.
  void kill();
  // Sends a signal without reaping.
  void signal(int sig);

  // Standard error so far, decoded with utf8_lossy; complete once wait() has returned.
  std::string stderr_text() const;

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct Output {
  ExitStatus status;
  std::string out;  // raw bytes of standard output (when piped)
  std::string err;  // standard error, utf8_lossy (when piped)
};
// Spawns, closes the input, reads the output, waits.
Result<Output> run(const SpawnOptions& options);

// The file spawn's exec would start for `program`, a name without a slash: the first executable
// regular file along PATH (an empty entry is the working folder; the C library's default path when
// PATH is unset). Fails with the errno text the exec would meet; a name with a slash is not searched.
Result<std::string> find_program(std::string_view program);

// Whether spawn could start `program` (its argv[0]), found without starting it: a name with a slash
// is that file, any other is looked up along PATH as spawn's exec looks it up. Fails with the errno
// text the exec would meet ("No such file or directory", "Permission denied").
Status check_startable(std::string_view program);

// Enlarges a pipe towards /proc/sys/fs/pipe-max-size (frames pass in fewer, larger steps); a
// system that refuses keeps the pipe as it was. Gives the size the pipe has afterwards.
int enlarge_pipe(int fd);

// Ignores SIGPIPE process-wide; called by spawn, harmless to call again.
void ignore_sigpipe();

}  // namespace morvix::process
