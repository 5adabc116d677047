// What the test pays to look for its token: a snapshot of the shared text
// (lock, copy, unlock) followed by a search, against malloc + memcpy + memmem
// on the same text. The delivery wait searches with string_view::find, the
// final count with text::count_occurrences; both are measured.
#include <benchmark/benchmark.h>
#include <string.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_sizes.hpp"
#include "tests/support/collector.hpp"
#include "text/quote.hpp"

using namespace stream_hook;

namespace {

// The token of a run; absent from the texts, so every search reads them whole,
// as the delivery wait does while it waits in vain.
const std::string token = "RACE_TOKEN_body_123456_1765851234567891234";

enum class Kind : int {
    filler,  // 100-byte lines of one letter, like the stream-flood switch
    tokens,  // lines that look like other runs' tokens: the token's first
             // bytes are everywhere, the hard case for a memchr-led search
};

std::string make_text(std::size_t bytes, Kind kind) {
    std::string text;
    text.reserve(bytes + 128);
    std::size_t serial = 0;
    while (text.size() < bytes) {
        if (kind == Kind::filler) {
            text.append(99, 'f');
        } else {
            text += "RACE_TOKEN_body_654321_";
            text += std::to_string(1765850000000000000ULL + serial++);
        }
        text += '\n';
    }
    text.resize(bytes);
    if (bytes > 0) text.back() = '\n';
    return text;
}

std::shared_ptr<SharedText> make_shared_text(std::size_t bytes, Kind kind) {
    auto shared = std::make_shared<SharedText>();
    (void)shared->with_lock([&](platform::ByteBuffer& t) { t.append(make_text(bytes, kind)); });
    return shared;
}

void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The floor: a fresh buffer, one memcpy, one memmem.
void BM_MemcpyMemmem(benchmark::State& state) {
    const std::string text = make_text(static_cast<std::size_t>(state.range(0)), Kind(state.range(1)));
    for (auto _ : state) {
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.data(), text.size());
        benchmark::DoNotOptimize(::memmem(copy, text.size(), token.data(), token.size()));
        std::free(copy);
    }
    set_bytes(state);
}

// The same into a buffer kept from the previous pass: no fresh memory.
void BM_MemcpyReusedMemmem(benchmark::State& state) {
    const std::string text = make_text(static_cast<std::size_t>(state.range(0)), Kind(state.range(1)));
    std::string copy(text.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), text.data(), text.size());
        benchmark::DoNotOptimize(::memmem(copy.data(), copy.size(), token.data(), token.size()));
    }
    set_bytes(state);
}

// A delivery-wait pass whose snapshot reuses the previous pass's buffer
// (copied under the lock, searched outside it).
void BM_SnapshotReusedFind(benchmark::State& state) {
    auto shared = make_shared_text(static_cast<std::size_t>(state.range(0)), Kind(state.range(1)));
    // The first pass allocates the buffer; the passes measured reuse it.
    std::string copy = shared->snapshot().value();
    for (auto _ : state) {
        (void)shared->snapshot_into(copy);
        benchmark::DoNotOptimize(std::string_view(copy).find(token));
    }
    set_bytes(state);
}

// The final count: snapshot + text::count_occurrences.
void BM_SnapshotCount(benchmark::State& state) {
    auto shared = make_shared_text(static_cast<std::size_t>(state.range(0)), Kind(state.range(1)));
    for (auto _ : state) {
        const std::string copy = shared->snapshot().value();
        benchmark::DoNotOptimize(text::count_occurrences(copy, token));
    }
    set_bytes(state);
}

// One pass of the delivery wait: snapshot + std::string_view::find.
void BM_SnapshotFind(benchmark::State& state) {
    auto shared = make_shared_text(static_cast<std::size_t>(state.range(0)), Kind(state.range(1)));
    for (auto _ : state) {
        const std::string copy = shared->snapshot().value();
        benchmark::DoNotOptimize(std::string_view(copy).find(token));
    }
    set_bytes(state);
}

void sizes(benchmark::internal::Benchmark* b) {
    const std::size_t limit = bench::max_bytes();
    std::vector<std::size_t> list;
    for (std::size_t size = 1024; size < limit; size *= 16) list.push_back(size);
    list.push_back(limit);
    for (std::size_t size : list) {
        for (Kind kind : {Kind::filler, Kind::tokens}) {
            b->Args({static_cast<std::int64_t>(size), static_cast<std::int64_t>(kind)});
        }
    }
}

BENCHMARK(BM_MemcpyMemmem)->Apply(sizes)->ArgNames({"bytes", "tokens"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotCount)->Apply(sizes)->ArgNames({"bytes", "tokens"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotFind)->Apply(sizes)->ArgNames({"bytes", "tokens"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyReusedMemmem)->Apply(sizes)->ArgNames({"bytes", "tokens"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotReusedFind)->Apply(sizes)->ArgNames({"bytes", "tokens"})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
