// What one tool run costs the program end to end, contained (started by a
// reaper of its own, as every tool run is) against not contained: the start,
// the run, and its end (the reaper learning that its child ended, ending
// what is left, and the program learning that the reaper is done), the way
// the test runs a tool: three pipes, standard input closed, both outputs
// drained, the end waited for with a time limit.
//
// Runs:
//   quick   bench_child exits at once
//   helper  bench_child leaves a helper behind (in a session of its own,
//           its streams on /dev/null) and exits; contained, the run's end
//           ends the helper, and the run reports it
//   tool    the reference tool's `--help`: a real tool's start and end
//
// Figures per run: the wall time, the program's own CPU time (the
// benchmark's CPU column) and, as counters, the CPU time of the processes
// it waited for (`child_cpu_ms`: the reaper server, each run's reaper, and
// through them the tool and its helper), and their page faults (`child_faults`: on a virtual machine whose
// page faults are slow, the main cost of starting a process, and a count
// that the machine's load does not blur). Not contained, the helper is left
// running, as the program would leave it; the benchmark ends it after the
// timed part (it adopts orphans, so the helper becomes its own child and its
// id cannot go to another process before it is reaped here).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/process.hpp"
#include "tests/support/home.hpp"

namespace {

enum Run : int { quick = 0, helper = 1, tool = 2 };

// The CPU time (ms) and page faults of every process waited for so far.
struct ChildrenUsage {
    double cpu_ms = 0;
    double faults = 0;
};

ChildrenUsage children_usage() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return {ms(usage.ru_utime) + ms(usage.ru_stime), static_cast<double>(usage.ru_minflt + usage.ru_majflt)};
}

platform::Command command_for(Run run, bool contain) {
    platform::Command cmd;
    switch (run) {
        case quick: cmd.program = BENCH_CHILD; break;
        case helper:
            cmd.program = BENCH_CHILD;
            cmd.args = {"helper"};
            break;
        case tool:
            cmd.program = std::string(stream_hook::tool_path());
            cmd.args = {"--help"};
            break;
    }
    cmd.in = platform::Stdio::pipe;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    cmd.contain = contain;
    return cmd;
}

// Ends the helper a run that was not contained left behind (by then our
// own child: see the top).
void end_helper(const std::string& out) {
    const long pid = std::strtol(out.c_str(), nullptr, 10);
    if (pid <= 1) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
    }
}

void BM_ToolRun(benchmark::State& state) {
    const auto run = static_cast<Run>(state.range(0));
    const bool contain = state.range(1) != 0;
    const platform::Command cmd = command_for(run, contain);
    std::size_t left = 0;
    // The reaper server is ended first and last, so that its CPU time (it
    // starts every run's reaper) counts once it is reaped, and its start
    // counts once per figure, spread over the runs, as in a program.
    platform::end_start_helper();
    const ChildrenUsage before = children_usage();
    for (auto _ : state) {
        auto child = platform::Child::spawn(cmd);
        if (!child) {
            state.SkipWithError(("spawn failed: " + child.error().describe()).c_str());
            break;
        }
        auto finished = child.value().finish(platform::monotonic_now() + std::chrono::seconds(30));
        if (!finished || !finished.value().status.success()) {
            state.SkipWithError("the run failed");
            break;
        }
        if (const auto& l = child.value().leftovers()) left += l->count;
        if (run == helper && !contain) {
            state.PauseTiming();
            end_helper(finished.value().out);
            state.ResumeTiming();
        }
    }
    platform::end_start_helper();
    const ChildrenUsage after = children_usage();
    const double runs = static_cast<double>(state.iterations());
    if (runs == 0) return;
    state.counters["child_cpu_ms"] = (after.cpu_ms - before.cpu_ms) / runs;
    state.counters["child_faults"] = (after.faults - before.faults) / runs;
    state.counters["left_per_run"] = static_cast<double>(left) / runs;
}

}  // namespace

BENCHMARK(BM_ToolRun)
    ->ArgNames({"run", "contain"})
    ->ArgsProduct({{quick, helper, tool}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

int main(int argc, char** argv) {
    // Orphans come to this process, not to init: a helper that a run which
    // was not contained left behind can be ended and reaped here.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
