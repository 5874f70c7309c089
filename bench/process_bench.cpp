// What the child-process runner costs over a bare posix_spawn + waitpid, and how fast its stderr
// drain moves a chatty child's output.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "morvix/process.h"

// Times /bin/true started by bare posix_spawn, then by the runner with stderr discarded or piped,
// so the gap between them is the runner's cost. A third benchmark has a child fill stderr. Real
// time is used because the work is done in child processes, which this process's own clock misses.
extern char** environ;

namespace {

using morvix::process::Stdio;

void BM_BarePosixSpawn(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    int st;
    // Reaps the child; otherwise each iteration would leave a zombie.
    waitpid(pid, &st, 0);
  }
}
BENCHMARK(BM_BarePosixSpawn)->UseRealTime();

void BM_RunnerSpawnWait(benchmark::State& state) {
  const Stdio err = state.range(0) ? Stdio::Pipe : Stdio::Null;
  for (auto _ : state) {
    auto r = morvix::process::run({.argv = {"/bin/true"}, .err = err});
    if (!r) state.SkipWithError(r.error().full().c_str());
  }
}
BENCHMARK(BM_RunnerSpawnWait)->Arg(0)->Arg(1)->ArgName("stderr_piped")->UseRealTime();

void BM_StderrDrain(benchmark::State& state) {
  const int64_t mib = state.range(0);
  // A shift by 20 turns MiB into bytes: 16 gives 16,777,216, the exact size checked below.
  const std::string cmd = "head -c " + std::to_string(mib << 20) + " /dev/zero >&2";
  for (auto _ : state) {
    auto r = morvix::process::run({.argv = {"sh", "-c", cmd}, .err = Stdio::Pipe});
    if (!r || r->err.size() != static_cast<size_t>(mib << 20)) state.SkipWithError("short stderr");
  }
  state.SetBytesProcessed(state.iterations() * (mib << 20));
}
BENCHMARK(BM_StderrDrain)->Arg(16)->ArgName("MiB")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
