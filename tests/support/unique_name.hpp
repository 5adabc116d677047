// Names that no other run uses: the home's files and the markers the tests
// send are told apart by them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace stream_hook {

// "<prefix>_<process id>_<nanoseconds since the Unix epoch>", read from the
// precise wall clock (0 when the clock reads before the epoch).
std::string unique_name(std::string_view prefix);

// The same from given readings: `ticks_1601` in 100-ns ticks since 1601.
std::string unique_name_from(std::string_view prefix, std::uint64_t ticks_1601, std::uint32_t pid);

}  // namespace stream_hook
