// Throughput of the listener's output collector against a plain read loop on
// the same kind of pipe, fed by a child that writes lines of one length.
#include <benchmark/benchmark.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_sizes.hpp"
#include "platform/process.hpp"
#include "tests/support/collector.hpp"

using namespace stream_hook;

namespace {

// A child writing `bytes` bytes of `line_len`-byte lines; its stdout is ours.
platform::Child start_writer(std::size_t bytes, std::size_t line_len) {
    platform::Command cmd;
    cmd.program = BENCH_CHILD;
    cmd.args = {"lines", std::to_string(bytes), std::to_string(line_len)};
    cmd.out = platform::Stdio::pipe;
    auto child = platform::Child::spawn(cmd);
    if (!child) throw std::runtime_error("cannot start bench_child: " + child.error().describe());
    return std::move(child).value();
}

void finish(platform::Child& child, benchmark::State& state) {
    auto status = child.wait();
    if (!status || !status.value().success()) state.SkipWithError("bench_child failed");
}

// The floor: read(2) into a buffer of the given size until the end, nothing kept.
void BM_RawPipeRead(benchmark::State& state) {
    const std::size_t bytes = bench::max_bytes();
    const auto line_len = static_cast<std::size_t>(state.range(0));
    const auto buf_size = static_cast<std::size_t>(state.range(1));
    std::string buf(buf_size, '\0');
    for (auto _ : state) {
        platform::Child child = start_writer(bytes, line_len);
        platform::ReadPipe pipe = std::move(*child.stdout_pipe());
        std::size_t total = 0;
        for (;;) {
            auto n = pipe.read(buf.data(), buf.size());
            if (!n || n.value() == 0) break;
            total += n.value();
        }
        benchmark::DoNotOptimize(total);
        pipe.close();
        finish(child, state);
        if (total != bytes) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The floor that keeps its text: the same 8 KiB reads appended to one
// std::string grown beforehand to the whole size (reserved, not touched), so
// it pays for the copy and for the first touch of fresh memory, never for a
// reallocation.
void BM_RawPipeReadKeep(benchmark::State& state) {
    const std::size_t bytes = bench::max_bytes();
    const auto line_len = static_cast<std::size_t>(state.range(0));
    char buf[collector_buffer_size];
    for (auto _ : state) {
        platform::Child child = start_writer(bytes, line_len);
        platform::ReadPipe pipe = std::move(*child.stdout_pipe());
        std::string text;
        text.reserve(bytes);
        for (;;) {
            auto n = pipe.read(buf, sizeof buf);
            if (!n || n.value() == 0) break;
            text.append(buf, n.value());
        }
        benchmark::DoNotOptimize(text.data());
        pipe.close();
        finish(child, state);
        const std::size_t got = text.size();
        // Freed outside the timing, as the collector's text is.
        state.PauseTiming();
        std::string().swap(text);
        state.ResumeTiming();
        if (got != bytes) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The collector as the test runs it, on this thread, into a fresh shared text
// that keeps `keep_limit` bytes at most, with the watch that counts the
// test's marker over the whole stream.
void collect(benchmark::State& state, std::uint64_t keep_limit) {
    const std::size_t bytes = bench::max_bytes();
    const auto line_len = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        platform::Child child = start_writer(bytes, line_len);
        auto shared = std::make_shared<SharedText>(keep_limit);
        auto watch = std::make_shared<StreamWatch>("RACE_TOKEN_body_12345_1797441262234665100");
        collect_output(shared, std::move(*child.stdout_pipe()), platform::ReadStop::create().value(), watch);
        finish(child, state);
        state.PauseTiming();
        // Checked outside the timing: the copy costs as much as the reading.
        const std::size_t got = shared->snapshot().value().size();
        const std::uint64_t left_out = shared->left_out().value();
        shared.reset();
        state.ResumeTiming();
        // A last line without its line feed gets one appended.
        if (got + left_out != bytes + (left_out == 0 && bytes % line_len != 0)) {
            state.SkipWithError("collected text has the wrong size");
        }
        if (watch->count() != 0) state.SkipWithError("the watch counted a marker that never came");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Everything kept, as before the bound (the figures compare with it).
void BM_CollectOutput(benchmark::State& state) { collect(state, std::numeric_limits<std::uint64_t>::max()); }

// The default bound: past 64 MiB the text is cut and only counted.
void BM_CollectOutputBounded(benchmark::State& state) { collect(state, stream_keep_default); }

constexpr int line_lengths[] = {10, 100, 20000};

void raw_args(benchmark::internal::Benchmark* b) {
    for (int len : line_lengths) {
        b->Args({len, static_cast<int>(collector_buffer_size)});
        b->Args({len, 65536});
    }
}

void collector_args(benchmark::internal::Benchmark* b) {
    for (int len : line_lengths) b->Args({len});
}

BENCHMARK(BM_RawPipeRead)->Apply(raw_args)->ArgNames({"line", "buf"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawPipeReadKeep)->Apply(collector_args)->ArgNames({"line"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CollectOutput)->Apply(collector_args)->ArgNames({"line"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CollectOutputBounded)->Apply(collector_args)->ArgNames({"line"})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
