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
//
// Each figure is taken twice: with every process free to run on any
// processor (`one_cpu:0`), and with the benchmark, and so everything it
// starts, held to one (`one_cpu:1`, the first it may use; the reaper server
// is started anew for each figure, so it is held too). The second is what
// containment costs in work; the first adds where the scheduler puts each
// process, which on a virtual machine can outweigh it: on the one these
// figures were first taken on, one processor ran the same work at 60% of
// the other's speed, and a tool placed on it took 2 ms longer.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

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

// Holds this thread, and every process it starts, to the first processor it
// may use, while it lives; then gives the whole set back.
class OneProcessor {
public:
    explicit OneProcessor(bool hold) {
        if (!hold || ::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &saved_)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            held_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
            break;
        }
    }
    ~OneProcessor() {
        if (held_) (void)::sched_setaffinity(0, sizeof saved_, &saved_);
    }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;
    bool held() const { return held_; }

private:
    cpu_set_t saved_{};
    bool held_ = false;
};

// Ends the helper a run that was not contained left behind (by then our
// own child: see the top).
void end_helper(const std::string& out) {
    const long pid = std::strtol(out.c_str(), nullptr, 10);
    if (pid <= 1) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
    }
}

// One tool run as the test makes one: its leftovers counted into `left`.
// False (and the benchmark told why) when it fails.
bool run_once(benchmark::State& state, Run run, const platform::Command& cmd, std::size_t& left) {
    auto child = platform::Child::spawn(cmd);
    if (!child) {
        state.SkipWithError(("spawn failed: " + child.error().describe()).c_str());
        return false;
    }
    auto finished = child.value().finish(platform::monotonic_now() + std::chrono::seconds(30));
    if (!finished || !finished.value().status.success()) {
        state.SkipWithError("the run failed");
        return false;
    }
    if (const auto& l = child.value().leftovers()) left += l->count;
    if (run == helper && !cmd.contain) {
        state.PauseTiming();
        end_helper(finished.value().out);
        state.ResumeTiming();
    }
    return true;
}

void BM_ToolRun(benchmark::State& state) {
    const auto run = static_cast<Run>(state.range(0));
    const bool contain = state.range(1) != 0;
    const OneProcessor one(state.range(2) != 0);
    if (state.range(2) != 0 && !one.held()) {
        state.SkipWithError("this process cannot be held to one processor");
        return;
    }
    const platform::Command cmd = command_for(run, contain);
    std::size_t left = 0;
    // The reaper server is ended first and last, so that its CPU time (it
    // starts every run's reaper) counts once it is reaped, and its start
    // counts once per figure, spread over the runs, as in a program.
    platform::end_start_helper();
    const ChildrenUsage before = children_usage();
    for (auto _ : state) {
        if (!run_once(state, run, cmd, left)) break;
    }
    platform::end_start_helper();
    const ChildrenUsage after = children_usage();
    const double runs = static_cast<double>(state.iterations());
    if (runs == 0) return;
    state.counters["child_cpu_ms"] = (after.cpu_ms - before.cpu_ms) / runs;
    state.counters["child_faults"] = (after.faults - before.faults) / runs;
    state.counters["left_per_run"] = static_cast<double>(left) / runs;
}

// What containment adds to one tool run, from pairs: each iteration makes a
// plain run and a contained one (in turn first), and the figures are the
// medians of the pairs' differences, so that the machine's drift between
// figures (on a virtual machine, larger than the cost measured) cancels.
// CPU is this process's and every waited-for process's; the reaper server's
// (reaped at the end) is spread over the contained runs.
void BM_ContainmentCost(benchmark::State& state) {
    const auto run = static_cast<Run>(state.range(0));
    const OneProcessor one(state.range(1) != 0);
    if (state.range(1) != 0 && !one.held()) {
        state.SkipWithError("this process cannot be held to one processor");
        return;
    }
    const platform::Command plain = command_for(run, false);
    const platform::Command contained = command_for(run, true);
    struct Usage {
        double wall_ms, cpu_ms, faults;
    };
    const auto usage_now = [] {
        rusage self{};
        ::getrusage(RUSAGE_SELF, &self);
        const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
        const ChildrenUsage children = children_usage();
        const auto wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch());
        return Usage{wall.count(), ms(self.ru_utime) + ms(self.ru_stime) + children.cpu_ms,
                     static_cast<double>(self.ru_minflt + self.ru_majflt) + children.faults};
    };
    std::vector<double> wall, cpu, faults;
    std::size_t left = 0;
    platform::end_start_helper();
    const Usage server_before = usage_now();
    double server_share = 0;  // the server's start and CPU, counted at its end
    bool contained_first = false;
    for (auto _ : state) {
        Usage took[2]{};  // plain, contained
        for (const bool contain : {contained_first, !contained_first}) {
            const Usage start = usage_now();
            if (!run_once(state, run, contain ? contained : plain, left)) return;
            const Usage end = usage_now();
            took[contain] = {end.wall_ms - start.wall_ms, end.cpu_ms - start.cpu_ms, end.faults - start.faults};
        }
        contained_first = !contained_first;
        wall.push_back(took[1].wall_ms - took[0].wall_ms);
        cpu.push_back(took[1].cpu_ms - took[0].cpu_ms);
        faults.push_back(took[1].faults - took[0].faults);
    }
    {
        const Usage before_end = usage_now();
        platform::end_start_helper();
        const Usage after_end = usage_now();
        server_share = after_end.cpu_ms - before_end.cpu_ms;
        (void)server_before;
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    if (wall.empty()) return;
    state.counters["added_wall_ms"] = median(wall);
    state.counters["added_cpu_ms"] = median(cpu) + server_share / static_cast<double>(wall.size());
    state.counters["added_faults"] = median(faults);
    state.counters["left_per_run"] = static_cast<double>(left) / static_cast<double>(wall.size());
}

}  // namespace

BENCHMARK(BM_ContainmentCost)
    ->ArgNames({"run", "one_cpu"})
    ->ArgsProduct({{quick, helper, tool}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK(BM_ToolRun)
    ->ArgNames({"run", "contain", "one_cpu"})
    ->ArgsProduct({{quick, helper, tool}, {0, 1}, {0, 1}})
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
