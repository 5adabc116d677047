/*
 * Builds names from a prefix, the process id and the clock; the arithmetic is kept apart from the
 * readings, so given readings yield a fixed name.
 */
#include "tests/support/unique_name.hpp"

#include <iterator>

#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace stream_hook {

namespace {

std::string to_decimal(unsigned __int128 v) {
    // The largest 128-bit value has 39 digits.
    char digits[40];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    // Digits were stored lowest first (120 as 0, 2, 1), so they are read backwards.
    return std::string(std::make_reverse_iterator(digits + n), std::make_reverse_iterator(digits));
}

}  // namespace

std::string unique_name_from(std::string_view prefix, std::uint64_t ticks_1601, std::uint32_t pid) {
    unsigned __int128 nanos = 0;
    if (ticks_1601 >= platform::unix_epoch_ticks_1601) {
        const std::uint64_t since = ticks_1601 - platform::unix_epoch_ticks_1601;
        // Widened before multiplying, as the product can exceed 64 bits. 15,000,000 ticks give 1 s
        // plus 5,000,000 ticks, or 1,500,000,000 ns.
        nanos = static_cast<unsigned __int128>(since / 10'000'000) * 1'000'000'000U +
                (since % 10'000'000) * 100;
    }
    std::string name(prefix);
    name += '_';
    name += std::to_string(pid);
    name += '_';
    name += to_decimal(nanos);
    return name;
}

std::string unique_name(std::string_view prefix) {
    // The clock is read before the process id.
    const std::uint64_t ticks = platform::wall_clock_ticks_1601();
    return unique_name_from(prefix, ticks, platform::current_process_id());
}

}  // namespace stream_hook
