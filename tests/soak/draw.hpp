// The soak's draws from its seed: plain integer arithmetic, so that every
// platform draws the same numbers.
#pragma once

#include <cstdint>

namespace soak {

// splitmix64's finish: every bit of the input moves every bit of the output.
inline std::uint64_t mix(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace soak
