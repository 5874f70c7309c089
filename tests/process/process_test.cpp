#include "morvix/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "morvix/common/env.h"
#include "morvix/common/text.h"
#include "process_tree.h"
#include "scoped_env.h"
#include "scripts.h"
#include "temp_dir.h"

namespace morvix::process {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// A folder of small shell scripts, removed with the fixture.
class ProcessTest : public ::testing::Test {
 protected:
  // Writes an executable script and returns its path.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    morvix::testing::write_executable(p, "#!/bin/sh\n" + body + "\n");
    return p.string();
  }

  morvix::testing::TempDir tmp_{"process"};
  const fs::path dir_ = tmp_.path();
};

double seconds_since(steady_clock::time_point t) {
  return std::chrono::duration<double>(steady_clock::now() - t).count();
}

bool pid_is_gone(pid_t pid) {
  int st;
  return ::waitpid(pid, &st, WNOHANG) == -1 && errno == ECHILD && ::kill(pid, 0) == -1 && errno == ESRCH;
}

// The check before a start agrees with the start itself, reason and all: files by their path,
// names along PATH.
TEST_F(ProcessTest, CheckStartableSaysWhatSpawnMeets) {
  const std::string runs = script("runs", "exit 0");
  const fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "exit 0\n";
  const std::string cases[] = {runs,          plain.string(), (dir_ / "missing").string(),
                               dir_.string(), "sh",           "morvix-no-such-program"};
  for (const std::string& program : cases) {
    SCOPED_TRACE(program);
    const Status checked = check_startable(program);
    auto child = Child::spawn({.argv = {program}});
    ASSERT_EQ(checked.has_value(), child.has_value());
    if (!child) {
      EXPECT_EQ(checked.error().message(), child.error().message());
    } else {
      EXPECT_TRUE(child->wait());
    }
  }
  EXPECT_TRUE(check_startable(runs));
  EXPECT_FALSE(check_startable(plain.string()));
}

// A child started at a raised nice value (or in the idle class) runs there, and so do the threads
// and children it starts (a background encoder's); our own priority is untouched.
TEST_F(ProcessTest, NiceAndIdleClassLowerTheChildsPriorityOnly) {
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  for (const int nice : {0, 7, 19}) {
    SCOPED_TRACE(nice);
    auto out = run({.argv = {"sh", "-c", "nice; sh -c nice"}, .out = Stdio::Pipe, .nice = nice});
    ASSERT_TRUE(out && out->status.success());
    const std::string want = std::to_string(std::max(nice, ours));
    EXPECT_EQ(out->out, want + "\n" + want + "\n");
  }
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), ours);
  // The idle class likewise, for the child and what it starts.
  auto idle =
      run({.argv = {"sh", "-c", "chrt -p $$; sh -c 'chrt -p $$'"}, .out = Stdio::Pipe, .idle_class = true});
  ASSERT_TRUE(idle && idle->status.success());
  EXPECT_EQ(std::count(idle->out.begin(), idle->out.end(), '\n'), 4) << idle->out;
  size_t idles = 0;
  for (size_t at = 0; (at = idle->out.find("SCHED_IDLE", at)) != std::string::npos; ++at) ++idles;
  EXPECT_EQ(idles, 2u) << idle->out;
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

// The search skips what exec would skip (a file it may not run, a folder of the name) and says
// why when nothing along PATH can be run.
TEST_F(ProcessTest, FindProgramTakesTheFirstFileExecWouldRun) {
  const fs::path shadow = dir_ / "shadow", real = dir_ / "real";
  fs::create_directories(shadow / "folder");
  fs::create_directories(real);
  std::ofstream(shadow / "tool") << "exit 0\n";
  morvix::testing::write_executable(real / "tool", "#!/bin/sh\nexit 0\n");
  morvix::testing::write_executable(real / "folder", "#!/bin/sh\nexit 0\n");
  {
    morvix::commands::testing::ScopedEnv path("PATH", shadow.string() + ":" + real.string());
    EXPECT_EQ(find_program("tool").value(), (real / "tool").string());
    EXPECT_EQ(find_program("folder").value(), (real / "folder").string());
    EXPECT_FALSE(find_program((real / "tool").string()));
  }
  morvix::commands::testing::ScopedEnv path("PATH", shadow.string());
  const auto missing = find_program("tool");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), Child::spawn({.argv = {"tool"}}).error().message());
}

TEST_F(ProcessTest, ChattyStderrBeforeReadingStdinCompletes) {
  // 1 MiB on stderr is far more than a pipe holds: without the drain thread the child blocks
  // before it ever reads its input and we block writing it.
  const auto path = script("chatty.sh", "head -c 1048576 /dev/zero | tr '\\000' x >&2\nwc -c\nexit 3");
  auto child = Child::spawn({.argv = {path}, .in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Pipe});
  ASSERT_TRUE(child) << child.error().full();
  ASSERT_TRUE(child->write_all(std::string(3 << 20, 'y')));
  child->close_stdin();
  auto out = child->read_stdout_all();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::to_string(3 << 20) + "\n");
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(child->stderr_text(), std::string(1 << 20, 'x'));
}

TEST_F(ProcessTest, GrandchildWithoutOurPipesDoesNotDelayWait) {
  const auto path =
      script("detach.sh", "sleep 60 </dev/null >/dev/null 2>&1 &\necho $! >&2\necho started >&2");
  auto child = Child::spawn({.argv = {path}, .err = Stdio::Pipe});
  ASSERT_TRUE(child);
  const auto t0 = steady_clock::now();
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_LT(seconds_since(t0), 10.0);
  const std::string err = child->stderr_text();
  EXPECT_NE(err.find("started\n"), std::string::npos);
  ::kill(std::stoi(err), SIGKILL);
}

TEST_F(ProcessTest, GrandchildHoldingOurPipesCannotHangWait) {
  // The grandchild keeps the write ends of our stdout and stderr pipes open long after the
  // child exited: idle, or writing without end.
  for (const char* grandchild : {"sleep 60", "yes spam", "yes spam >&2"}) {
    SCOPED_TRACE(grandchild);
    const auto path = script("inherit.sh", std::string(grandchild) + " &\necho $! >&2\necho bye >&2\nexit 5");
    auto child = Child::spawn({.argv = {path}, .out = Stdio::Pipe, .err = Stdio::Pipe});
    ASSERT_TRUE(child);
    const auto t0 = steady_clock::now();
    auto out = child->read_stdout_all();
    ASSERT_TRUE(out);
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_LT(seconds_since(t0), 10.0);
    EXPECT_EQ(st->code, 5);
    const std::string err = child->stderr_text();
    EXPECT_NE(err.find("bye\n"), std::string::npos) << err.substr(0, 200);
    // The grandchild may write before the script reports its pid: the pid is the line of digits.
    for (auto line : split_lines(err)) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos) {
        ::kill(std::stoi(std::string(line)), SIGKILL);
        break;
      }
    }
  }
}

TEST_F(ProcessTest, WritingToAnExitedChildFailsAndWeLive) {
  auto child = Child::spawn({.argv = {"sh", "-c", "exit 0"}, .in = Stdio::Pipe});
  ASSERT_TRUE(child);
  while (!child->try_wait()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto w = child->write_all(std::string(1 << 20, 'z'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "Broken pipe");
  EXPECT_TRUE(child->stdin_open());
  child->close_stdin();
  EXPECT_FALSE(child->stdin_open());
  auto again = child->write_all("x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kStdinNotOpen);
}

TEST_F(ProcessTest, ExitCodesAndSignalDeaths) {
  struct Case {
    const char* body;
    int code;
    int signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 1", 1, 0},
      {"exit 255", 255, 0},
      {"kill -TERM $$", -1, SIGTERM},
      {"kill -KILL $$", -1, SIGKILL},
      {"kill -SEGV $$", -1, SIGSEGV},
      // The child starts with SIGPIPE at its default even though we ignore it.
      {"kill -PIPE $$", -1, SIGPIPE},
  };
  for (const auto& c : cases) {
    auto r = run({.argv = {"sh", "-c", c.body}});
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status.code, c.code) << c.body;
    EXPECT_EQ(r->status.signal, c.signal) << c.body;
    EXPECT_EQ(r->status.signaled(), c.signal != 0) << c.body;
    EXPECT_EQ(r->status.success(), c.code == 0 && c.signal == 0) << c.body;
  }
}

TEST_F(ProcessTest, DiscardedChildIsKilledAndReaped) {
  pid_t pid;
  {
    auto child = Child::spawn({.argv = {"sleep", "60"}, .in = Stdio::Pipe, .err = Stdio::Pipe});
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_FALSE(child->try_wait());
  }
  EXPECT_TRUE(pid_is_gone(pid));

  // One that has already exited but was never waited for leaves no zombie either.
  {
    auto child = Child::spawn({.argv = {"true"}});
    ASSERT_TRUE(child);
    pid = child->pid();
    // Until it has exited, left unreaped (WNOWAIT).
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  EXPECT_TRUE(pid_is_gone(pid));
}

TEST_F(ProcessTest, KillEndsAndReaps) {
  auto child = Child::spawn({.argv = {"sleep", "60"}, .err = Stdio::Pipe});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  child->kill();
  EXPECT_TRUE(pid_is_gone(pid));
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  child->signal(SIGTERM);  // harmless once reaped
  EXPECT_EQ(child->try_wait()->signal, SIGKILL);
}

TEST_F(ProcessTest, LaterChildDoesNotInheritAnEarlierChildsInput) {
  // If the second child held a copy of the first one's stdin, cat would never see end of input.
  auto first = Child::spawn({.argv = {"cat"}, .in = Stdio::Pipe, .out = Stdio::Pipe});
  ASSERT_TRUE(first);
  auto second = Child::spawn({.argv = {"sleep", "60"}});
  ASSERT_TRUE(second);
  ASSERT_TRUE(first->write_all("hello"));
  first->close_stdin();
  const auto t0 = steady_clock::now();
  auto out = first->read_stdout_all();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "hello");
  EXPECT_TRUE(first->wait()->success());
  EXPECT_LT(seconds_since(t0), 10.0);

  // A child sees its three standard descriptors, whatever our own parent left us without
  // close-on-exec, and ls's own listing: none of the runner's pipes.
  std::set<int> expected = {0, 1, 2};
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) expected.insert(fd);
  }
  auto r = run({.argv = {"ls", "/proc/self/fd"}, .out = Stdio::Pipe, .err = Stdio::Pipe});
  ASSERT_TRUE(r);
  std::set<int> seen;
  for (size_t pos = 0; pos < r->out.size();) {
    const size_t lf = r->out.find('\n', pos);
    seen.insert(std::stoi(r->out.substr(pos, lf - pos)));
    pos = lf + 1;
  }
  for (int fd : expected) EXPECT_EQ(seen.erase(fd), 1u) << fd;
  EXPECT_EQ(seen.size(), 1u) << "descriptors beyond ls's own listing";
}

// Extra inputs reach the child as descriptors 3, 4, … each with its own bytes and its own end,
// beside a piped standard input and output; a later child holds none of them.
TEST_F(ProcessTest, ExtraInputsArriveOnTheirOwnDescriptors) {
  const auto path = script("extra.sh", "cat <&3; echo; cat <&4; echo; cat");
  auto child = Child::spawn({.argv = {path}, .in = Stdio::Pipe, .out = Stdio::Pipe, .extra_inputs = 2});
  ASSERT_TRUE(child) << child.error().full();
  ASSERT_GE(child->extra_input_fd(0), 0);
  ASSERT_GE(child->extra_input_fd(1), 0);
  EXPECT_EQ(child->extra_input_fd(2), -1);
  // A later child must not keep the first one's inputs open, or its cat would never end.
  auto other = Child::spawn({.argv = {"sleep", "60"}});
  ASSERT_TRUE(other);
  const std::string big(1 << 20, 'b');  // more than a pipe holds: fd 4 is read only after fd 3 ends
  std::thread writer([&] {
    ASSERT_EQ(::write(child->extra_input_fd(0), "three", 5), 5);
    child->close_extra_input(0);
    size_t done = 0;
    while (done < big.size()) {
      const ssize_t n = ::write(child->extra_input_fd(1), big.data() + done, big.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
    child->close_extra_input(1);
    ASSERT_TRUE(child->write_all("zero"));
    child->close_stdin();
  });
  auto out = child->read_stdout_all();
  writer.join();
  ASSERT_TRUE(out);
  EXPECT_TRUE(*out == "three\n" + big + "\nzero") << out->substr(0, 64);
  EXPECT_TRUE(child->wait()->success());
  EXPECT_EQ(child->extra_input_fd(0), -1);
  auto many = Child::spawn({.argv = {"true"}, .extra_inputs = 9});
  ASSERT_FALSE(many);
}

TEST_F(ProcessTest, MissingProgramNamesTheSystemError) {
  for (const char* prog : {"/nonexistent/morvix-prog", "morvix-no-such-program"}) {
    auto child = Child::spawn({.argv = {prog}});
    ASSERT_FALSE(child) << prog;
    EXPECT_EQ(child.error().message(), "No such file or directory") << prog;
  }
  auto no_dir = Child::spawn({.argv = {"true"}, .cwd = dir_ / "absent"});
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(), "No such file or directory");
  const auto path = script("noexec.sh", "exit 0");
  ::chmod(path.c_str(), 0644);
  auto child = Child::spawn({.argv = {path}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "Permission denied");
}

TEST_F(ProcessTest, RunPassesDirectoryEnvironmentAndArgumentsVerbatim) {
  auto r = run({.argv = {"sh", "-c", "pwd; printf '%s|' \"$MORVIX_X\" \"$1\"; printf 'e\\377\\n' >&2", "sh",
                         "a b;$(touch pwned)*"},
                .cwd = dir_,
                .out = Stdio::Pipe,
                .err = Stdio::Pipe,
                .env = {{"MORVIX_X", "value with spaces"}}});
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, dir_.string() + "\nvalue with spaces|a b;$(touch pwned)*|");
  EXPECT_EQ(r->err, "e\xEF\xBF\xBD\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  // Our own environment keeps PATH for the child.
  auto p = run({.argv = {"sh", "-c", "printf %s \"$PATH\""}, .out = Stdio::Pipe, .env = {{"MORVIX_Y", "1"}}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->out, std::getenv("PATH"));
}

TEST_F(ProcessTest, ReadingUnpipedStdoutFails) {
  auto child = Child::spawn({.argv = {"true"}});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->stdout_fd(), -1);
  auto out = child->read_stdout_all();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), kStdoutNotPiped);
}

// The test program itself as the process that dies: it starts one child with the runner,
// reports the child's pid and waits to be killed (forking a threaded test process would not do).
// Disabled: only the tests below start it, in a process of its own.
TEST(ProcessHelper, DISABLED_StartsAChildAndWaitsToBeKilled) {
  const auto mode = env_var("MORVIX_PROCESS_HELPER");
  ASSERT_TRUE(mode) << "started only by the tests below, with MORVIX_PROCESS_HELPER set";
  const std::string mark = env_var("MORVIX_PROCESS_HELPER_FILE").value_or("/dev/null");
  auto c = *mode == "die"
               ? Child::spawn({.argv = {"sleep", "600"}})
               : Child::spawn({.argv = {"sh", "-c", "cat >/dev/null; touch '" + mark + "'; sleep 600"},
                               .in = Stdio::Pipe,
                               .die_with_parent = false});
  ASSERT_TRUE(c);
  std::printf("child-pid=%d\n", static_cast<int>(c->pid()));
  std::fflush(stdout);
  ::pause();
}

// Starts the helper above; the pid of the child it started.
pid_t start_helper(const std::string& mode, const fs::path& mark, std::optional<Child>& helper) {
  auto h =
      Child::spawn({.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ProcessHelper.*",
                             "--gtest_also_run_disabled_tests"},
                    .out = Stdio::Pipe,
                    .env = {{"MORVIX_PROCESS_HELPER", mode}, {"MORVIX_PROCESS_HELPER_FILE", mark.string()}}});
  if (!h) return -1;
  helper.emplace(std::move(*h));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(helper->stdout_fd(), buf, sizeof buf);
    if (n <= 0) return -1;
    out.append(buf, static_cast<size_t>(n));
    const size_t at = out.find("child-pid=");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos)
      return std::stoi(out.substr(at + 10));
  }
}

// Where a child starts from, and who ends: the child lives exactly as long as our process does,
// whichever of its threads started it.
TEST_F(ProcessTest, ChildrenDieWithTheProcessNotWithTheThreadThatStartedThem) {
  // A thread that starts a child and ends: the child goes on.
  pid_t from_thread = -1;
  pid_t thread_id = -1;
  std::optional<Child> kept;
  std::thread([&] {
    thread_id = ::gettid();
    auto c = Child::spawn({.argv = {"sleep", "60"}});
    ASSERT_TRUE(c);
    from_thread = c->pid();
    kept.emplace(std::move(*c));
  }).join();
  ASSERT_GT(from_thread, 0);
  // A parent-death signal goes out as the thread's task ends, after join has returned: once the
  // task is gone from /proc the signal, had there been one, was sent.
  const fs::path task = "/proc/self/task/" + std::to_string(thread_id);
  while (fs::exists(task)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, id_t(from_thread), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0) << "the child died with the thread that started it";
  std::string status;
  {
    std::ifstream in("/proc/" + std::to_string(from_thread) + "/status");
    status.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(status.find("\nSigPnd:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nShdPnd:\t0000000000000000\n"), std::string::npos) << status;
  kept.reset();

  // A process killed with SIGKILL: its child goes too, instead of living on under init.
  std::optional<Child> helper;
  const pid_t grandchild = start_helper("die", dir_ / "unused", helper);
  ASSERT_GT(grandchild, 0);
  ASSERT_EQ(::kill(grandchild, 0), 0);
  helper->kill();
  EXPECT_TRUE(testing::gone_within_a_minute(grandchild));
  ::kill(grandchild, SIGKILL);  // in case it lived on
}

// A child asked to outlive us (an encoder) lives on after our death: it sees the end of its input
// and can finish its work.
TEST_F(ProcessTest, AChildAskedToOutliveUsSeesTheEndOfItsInput) {
  const fs::path done = dir_ / "input-ended";
  std::optional<Child> helper;
  const pid_t child = start_helper("outlive", done, helper);
  ASSERT_GT(child, 0);
  helper->kill();
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(done) && steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(done));
  EXPECT_EQ(::kill(child, 0), 0) << "it died with us";
  ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace morvix::process
