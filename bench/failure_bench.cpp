// Latency of a failure report: from a failing check to its report in the
// test's capture buffer.
//
// The fail forms write the report into the capture before they throw, so the
// report is in the buffer by the time the failure is caught; the time from
// the call to the catch is an upper bound of that latency. Measured on this
// thread with a capture of its own (composition, report lock, append, throw,
// catch) and on a thread started with runner::spawn_thread inside the
// capturing context, as the collector's failures are raised.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "runner/detail/capture.hpp"
#include "runner/detail/failure_report.hpp"
#include "runner/runner.hpp"

namespace {

using runner::detail::Capture;

const std::string message = "an error result was met where a success was required: the shared text's lock is broken";

// A capture of its own for the benchmark's thread, dropped on the way out.
struct Capturing {
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    runner::detail::CaptureScope scope{capture};
};

// The floor: the same text appended to a capture, then thrown and caught.
void BM_AppendThrowCatch(benchmark::State& state) {
    for (auto _ : state) {
        Capturing capturing;
        try {
            capturing.capture->append(message);
            throw runner::TestFailure{message};
        } catch (const runner::TestFailure& f) {
            benchmark::DoNotOptimize(f.message.data());
        }
    }
}

// runner::fail: report composed and written into the capture, thrown, caught.
void BM_FailToCatch(benchmark::State& state) {
    for (auto _ : state) {
        Capturing capturing;
        try {
            runner::fail(message);
        } catch (const runner::TestFailure& f) {
            benchmark::DoNotOptimize(f.message.data());
        }
    }
    Capturing check;
    try {
        runner::fail(message);
    } catch (const runner::TestFailure&) {
    }
    if (check.capture->contents().find(message) == std::string::npos) state.SkipWithError("no report in the capture");
}

// The report alone: composition and the write into the capture.
void BM_WriteFailureReport(benchmark::State& state) {
    const std::string position = "tests/support/tool_run.cpp:31:9";
    for (auto _ : state) {
        Capturing capturing;
        runner::detail::write_failure_report(message, position);
    }
}

// A started thread that fails at once, against one that returns at once;
// both joined. The difference is the failure's cost on a capturing thread.
void BM_ThreadReturns(benchmark::State& state) {
    for (auto _ : state) {
        Capturing capturing;
        auto thread = runner::spawn_thread([] {});
        benchmark::DoNotOptimize(thread.value().join());
    }
}

void BM_ThreadFails(benchmark::State& state) {
    for (auto _ : state) {
        Capturing capturing;
        auto thread = runner::spawn_thread([] { runner::fail(message); });
        if (thread.value().join()) state.SkipWithError("the thread did not fail");
    }
}

BENCHMARK(BM_AppendThrowCatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FailToCatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFailureReport)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThreadReturns)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ThreadFails)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
