// Start and wait of a trivial child: platform::Child (with and without the
// run's reaper) against posix_spawn + waitpid called directly.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/process.hpp"

extern char** environ;

namespace {

void BM_PosixSpawnWaitpid(benchmark::State& state) {
    char program[] = BENCH_CHILD;
    char* argv[] = {program, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        benchmark::DoNotOptimize(status);
    }
}

// `new_group`: the test's children run in a group of their own. `contain`:
// each child is started by a reaper of its own (as every tool run is), or
// straight away; the difference is what containment costs per run.
void BM_PlatformChildSpawnWait(benchmark::State& state) {
    platform::Command cmd;
    cmd.program = BENCH_CHILD;
    cmd.new_group = state.range(0) != 0;
    cmd.contain = state.range(1) != 0;
    for (auto _ : state) {
        auto child = platform::Child::spawn(cmd);
        if (!child) {
            state.SkipWithError("spawn failed");
            break;
        }
        benchmark::DoNotOptimize(child.value().wait());
    }
}

// The way the test starts its tool runs: three pipes, drained, then waited for.
void BM_PlatformChildPipedOutput(benchmark::State& state) {
    platform::Command cmd;
    cmd.program = BENCH_CHILD;
    cmd.in = platform::Stdio::pipe;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    for (auto _ : state) {
        auto child = platform::Child::spawn(cmd);
        if (!child) {
            state.SkipWithError("spawn failed");
            break;
        }
        benchmark::DoNotOptimize(child.value().read_outputs());
        benchmark::DoNotOptimize(child.value().wait());
    }
}

BENCHMARK(BM_PosixSpawnWaitpid)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlatformChildSpawnWait)
    ->ArgNames({"new_group", "contain"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_PlatformChildPipedOutput)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
