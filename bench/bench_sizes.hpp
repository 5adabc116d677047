// Sizes shared by the benchmarks: the full run measures up to 256 MiB, and
// BENCH_MAX_BYTES lowers that ceiling for a quick check that everything runs.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>

namespace bench {

inline constexpr std::size_t full_text_bytes = std::size_t{256} << 20;

inline std::size_t max_bytes() {
    const char* value = std::getenv("BENCH_MAX_BYTES");
    if (value == nullptr || *value == '\0') return full_text_bytes;
    const std::size_t n = std::strtoull(value, nullptr, 10);
    return n == 0 ? full_text_bytes : n;
}

}  // namespace bench
