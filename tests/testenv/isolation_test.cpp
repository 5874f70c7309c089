// scripts/test-env itself: what a test finds inside it, and that nothing of it outlives it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "morvix/common/text.h"
#include "morvix/process.h"
#include "scripts.h"
#include "temp_dir.h"

namespace morvix {
namespace {

namespace fs = std::filesystem;
using process::Child;
using process::Stdio;

// From /r/tests/fixtures, two parents up give /r, hence /r/scripts/test-env.
const fs::path kTestEnv = fs::path(MORVIX_FIXTURES).parent_path().parent_path() / "scripts" / "test-env";

// Prints "key value" lines: the environment, the servers test-env started (its other children),
// what xdpyinfo and pactl see, and the loudest level recorded on each sound route.
constexpr const char* kProbe = R"(#!/bin/sh
set -u
mode=${1:-}
work=$(mktemp -d)
cd "$work"
echo "display $DISPLAY"
echo "pulse $PULSE_SERVER"
for p in /proc/[0-9]*; do
  read -r stat < "$p/stat" 2>/dev/null || continue
  set -- ${stat##*) }
  [ "$2" = "$PPID" ] && [ "${p#/proc/}" != "$$" ] && echo "server ${p#/proc/}"
done
xdpyinfo | sed -n -E 's/^ +(RANDR|Composite|MIT-SHM|DAMAGE|XTEST)$/ext \1/p; s/^ +dimensions: +([0-9x]+) .*/size \1/p; s/^ +depth of root window: +([0-9]+) .*/depth \1/p'
pactl info | sed -n -E 's/^Default Sink: /sink /p; s/^Default Source: /source /p'
# level NAME SOURCE SINK: plays the tone into SINK while recording SOURCE.
level() {
  parec --raw --format=s16le --rate=44100 --channels=2 --device="$2" > rec.raw & r=$!
  # Until the server lists the recording stream, then until it holds 0.3 s past the tone (20 s at most each).
  i=0
  until pactl list source-outputs | grep -q "application.process.id = \"$r\"" || [ $i -ge 400 ]; do
    sleep 0.05; i=$((i + 1))
  done
  paplay --latency-msec=50 --device="$3" tone.wav
  end=$(($(stat -c %s rec.raw) + 52920)) i=0
  until [ $(stat -c %s rec.raw) -ge $end ] || [ $i -ge 400 ]; do sleep 0.05; i=$((i + 1)); done
  kill $r; wait $r
  ffmpeg -hide_banner -f s16le -ar 44100 -ac 2 -i rec.raw -af volumedetect -f null - 2>&1 |
    sed -n "s/.*max_volume: \(.*\) dB/$1 \1/p"
}
[ "$mode" = sound ] && {
  ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1 -ac 2 -ar 44100 tone.wav
  level loopback speakers.monitor @DEFAULT_SINK@
  level microphone @DEFAULT_SOURCE@ mic_feed
  level crosstalk @DEFAULT_SOURCE@ speakers
}
rm -rf "$work"
echo "cmd $$"
echo ready
[ "$mode" = hold ] && exec sleep 120
exit 7
)";

// Each test gets its own temporary folder holding the probe script. run_probe() runs it under
// test-env, and parse(), one() and servers() turn the printed lines into facts that can still be
// checked after the environment has ended.
class TestEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = (dir_ / "probe.sh").string();
    morvix::testing::write_executable(probe_, kProbe);
  }

  // Splits each line at its first space: "size 1920x1080" becomes the key size with the value
  // 1920x1080, and a bare "ready" gets an empty value. A multimap, because "server" and "ext"
  // lines repeat.
  static std::multimap<std::string, std::string> parse(const std::string& out) {
    std::multimap<std::string, std::string> m;
    for (auto line : split_lines(out)) {
      const size_t sp = line.find(' ');
      m.emplace(std::string(line.substr(0, sp)), sp == line.npos ? "" : std::string(line.substr(sp + 1)));
    }
    return m;
  }
  // An absent key answers "<missing>", which keeps it apart from a key printed without a value:
  // that is how the tests tell whether "ready" came.
  static std::string one(const std::multimap<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? "<missing>" : it->second;
  }
  static std::vector<pid_t> servers(const std::multimap<std::string, std::string>& m) {
    std::vector<pid_t> pids;
    for (auto [it, end] = m.equal_range("server"); it != end; ++it) pids.push_back(std::stoi(it->second));
    return pids;
  }
  // Signal 0 only asks whether the process exists. ESRCH alone counts as gone: EPERM would mean it
  // lives, and a zombie that nobody has reaped still counts as present.
  static bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

  // A run of the probe; its servers and its runtime folder must be gone once it returns.
  process::Output run_probe(const std::string& mode) {
    auto r =
        process::run({.argv = {kTestEnv.string(), probe_, mode}, .out = Stdio::Pipe, .err = Stdio::Pipe});
    // EXPECT, since ASSERT cannot be used in a function that returns a value. A failed start gives
    // an empty Output, and the caller's check for "ready" then fails too.
    EXPECT_TRUE(r) << (r ? "" : r.error().full());
    return r ? *r : process::Output{};
  }

  morvix::testing::TempDir tmp_{"testenv"};
  const fs::path dir_ = tmp_.path();
  std::string probe_;
};

TEST_F(TestEnvTest, DesktopAndSoundInsideNothingLeftAfter) {
  const auto r = run_probe("sound");
  // The probe ends with exit 7, so a 0 here would mean that test-env dropped the status.
  EXPECT_EQ(r.status.code, 7) << "test-env returns the command's exit code\n" << r.err;
  const auto m = parse(r.out);
  // Printed last, so the lines before it have had their turn; without this stop the checks below
  // would take "<missing>" for data.
  ASSERT_EQ(one(m, "ready"), "") << r.out << r.err;

  EXPECT_EQ(one(m, "display").substr(0, 1), ":");
  const std::string pulse = one(m, "pulse");
  ASSERT_EQ(pulse.substr(0, 5), "unix:");
  EXPECT_EQ(one(m, "size"), "1920x1080");
  EXPECT_EQ(one(m, "depth"), "24");
  std::vector<std::string> exts;
  for (auto [it, end] = m.equal_range("ext"); it != end; ++it) exts.push_back(it->second);
  std::sort(exts.begin(), exts.end());
  EXPECT_EQ(exts, (std::vector<std::string>{"Composite", "DAMAGE", "MIT-SHM", "RANDR", "XTEST"}));
  EXPECT_EQ(one(m, "sink"), "speakers");
  EXPECT_EQ(one(m, "source"), "mic");

  // The tone comes back from the default sink's monitor and, played into mic_feed, from the
  // default source; the two routes are separate.
  EXPECT_GT(std::stod(one(m, "loopback")), -30.0) << r.out;
  // Peak levels relative to full scale: -30 dB is about 3 % of it, which the tone must exceed. -80
  // dB is one ten-thousandth, some 3 steps of a 16-bit sample, and anything below that counts as
  // silence.
  EXPECT_GT(std::stod(one(m, "microphone")), -30.0) << r.out;
  EXPECT_LT(std::stod(one(m, "crosstalk")), -80.0) << r.out;

  const auto pids = servers(m);
  EXPECT_EQ(pids.size(), 5u) << "Xvfb, openbox, pulseaudio and a silent player per null sink\n" << r.out;
  // Checked at once, with no grace time: test-env has to end its servers before it returns.
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
  // Drops the five characters of "unix:"; the socket's parent is the runtime folder.
  const fs::path socket = pulse.substr(5);
  EXPECT_FALSE(fs::exists(socket.parent_path())) << socket;
}

TEST_F(TestEnvTest, ConcurrentRunsArePrivate) {
  process::Output a, b;
  // Each run writes its own Output, and a is read only after the join. "quick" names no mode of
  // the probe, so it skips the sound part and goes straight to exit 7.
  std::thread t([&] { a = run_probe("quick"); });
  b = run_probe("quick");
  t.join();
  const auto ma = parse(a.out), mb = parse(b.out);
  ASSERT_EQ(one(ma, "ready"), "") << a.err;
  ASSERT_EQ(one(mb, "ready"), "") << b.err;
  EXPECT_NE(one(ma, "display"), one(mb, "display"));
  EXPECT_NE(one(ma, "pulse"), one(mb, "pulse"));
  for (const auto* m : {&ma, &mb})
    for (pid_t pid : servers(*m)) EXPECT_TRUE(gone(pid)) << pid;
}

TEST_F(TestEnvTest, InterruptionStopsEverything) {
  // SIGINT and SIGTERM run the script's own teardown; SIGKILL leaves it to the parent-death
  // signal, so only the runtime folder stays behind.
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    auto child =
        Child::spawn({.argv = {kTestEnv.string(), probe_, "hold"}, .out = Stdio::Pipe, .err = Stdio::Pipe});
    ASSERT_TRUE(child);
    // Read until the command inside says it is running.
    std::string out;
    char buf[4096];
    // One read may end in the middle of a line, so output is gathered until the whole "ready" line
    // is in it. The 60 s limit applies to each wait for data, and a read of 0 means the run ended
    // early.
    while (out.find("ready\n") == std::string::npos) {
      pollfd p{child->stdout_fd(), POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 60'000), 0) << "no answer from the probe\n" << child->stderr_text();
      const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
      ASSERT_GT(n, 0) << out << child->stderr_text();
      out.append(buf, static_cast<size_t>(n));
    }
    const auto m = parse(out);
    auto pids = servers(m);
    ASSERT_EQ(pids.size(), 5u) << out;
    // The probe leaves itself out of its server list, so its pid comes from the "cmd" line; exec
    // keeps that pid.
    pids.push_back(std::stoi(one(m, "cmd")));  // the probe, now sleep 120
    const fs::path rundir = fs::path(one(m, "pulse").substr(5)).parent_path();

    child->signal(sig);
    auto st = child->wait();
    ASSERT_TRUE(st);
    if (sig == SIGKILL) {
      EXPECT_EQ(st->signal, SIGKILL);
      // The kernel delivers the parent-death signal; the servers take a moment to go.
      for (pid_t pid : pids) {
        // Up to 200 waits of 50 ms, so 10 s for each process.
        for (int i = 0; i < 200 && !gone(pid); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(gone(pid)) << pid;
      }
      fs::remove_all(rundir);
    } else {
      // The shell's convention for an end by signal: 130 for SIGINT, 143 for SIGTERM.
      EXPECT_EQ(st->code, 128 + sig) << child->stderr_text();
      for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
      EXPECT_FALSE(fs::exists(rundir));
    }
  }
}

}  // namespace
}  // namespace morvix
