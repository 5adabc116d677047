// The most items that can be given to takers of a bounded capacity, each
// item to one of the takers it may go to: the markers a run's kills can
// excuse, each kill taking at most as many as a process holds in flight.
// Also which takers each item goes to in some such assignment, so that a
// verdict names every kill the history cannot tell apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace soak {

struct Assignment {
    // By item: the taker it goes to; none when it goes to nobody.
    std::vector<std::optional<std::size_t>> taker;
    // By item: every taker it goes to in some assignment of as many items as
    // can be assigned, in the order of its choices.
    std::vector<std::vector<std::size_t>> possible;
};

// `choices[i]`: the takers (0 to `takers` - 1) item i may go to, the one it
// should go to first where the counts allow. Each taker takes at most
// `capacity` items. As many items as possible are assigned; among such
// assignments the earlier items get their earlier choices where they can.
// Linear in the size of `choices` times the square root of the items.
Assignment assign_most(const std::vector<std::vector<std::size_t>>& choices, std::size_t takers,
                       std::uint32_t capacity);

}  // namespace soak
