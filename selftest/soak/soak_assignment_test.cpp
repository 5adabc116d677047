// The most markers a run's kills can excuse, each kill at most its
// capacity, and which kills each marker may go to: small cases whose answer
// can be counted by hand.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/soak/assignment.hpp"

namespace {

using Choices = std::vector<std::vector<std::size_t>>;
using Takers = std::vector<std::optional<std::size_t>>;

struct AssignmentCase {
    const char* name;
    Choices choices;
    std::size_t takers;
    std::uint32_t capacity;
    Takers taker;
    Choices possible;
};

void PrintTo(const AssignmentCase& c, std::ostream* os) { *os << c.name; }

const AssignmentCase cases[] = {
    {"each_its_first_choice", {{0}, {1}}, 2, 1, {0, 1}, {{0}, {1}}},
    // Taken first, item 0 would leave item 1 with nothing: it is moved on.
    {"an_earlier_item_moves_over_for_a_later_one", {{0, 1}, {0}}, 2, 1, {1, 0}, {{1}, {0}}},
    // Either way round excuses both: each may go to either.
    {"two_ways_to_assign_both", {{0, 1}, {0, 1}}, 2, 1, {0, 1}, {{0, 1}, {0, 1}}},
    // One taker of capacity 2 for three items: the third goes to nobody,
    // and could have gone to it in place of either of the others.
    {"more_items_than_room", {{0}, {0}, {0}}, 1, 2, {0, 0, std::nullopt}, {{0}, {0}, {0}}},
    // A chain that only moving two items at once frees.
    {"a_chain_of_moves", {{0, 1}, {1, 2}, {0}}, 3, 1, {1, 2, 0}, {{1}, {2}, {0}}},
    {"nothing_to_go_to", {{}, {0}}, 1, 1, {std::nullopt, 0}, {{}, {0}}},
};

class AssignMost : public testing::TestWithParam<AssignmentCase> {};

TEST_P(AssignMost, AssignsAsManyAsCanBeAndNamesEveryTakerEachMayGoTo) {
    const AssignmentCase& c = GetParam();
    const soak::Assignment a = soak::assign_most(c.choices, c.takers, c.capacity);
    EXPECT_EQ(a.taker, c.taker);
    EXPECT_EQ(a.possible, c.possible);
}

INSTANTIATE_TEST_SUITE_P(Cases, AssignMost, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Many items, each with a few overlapping choices, as a long run's losses
// have: as many are assigned as the takers' room allows, and no taker gets
// more than its capacity.
TEST(AssignMost, ALongRunStaysWithinEachCapacity) {
    Choices choices;
    const std::size_t items = 20000, takers = 5000;
    for (std::size_t i = 0; i < items; ++i) choices.push_back({i / 4 % takers, (i / 4 + 1) % takers});
    const soak::Assignment a = soak::assign_most(choices, takers, 2);
    std::vector<std::uint32_t> load(takers, 0);
    std::size_t assigned = 0;
    for (const auto& t : a.taker) {
        if (!t) continue;
        ++assigned;
        ASSERT_LE(++load[*t], 2u);
    }
    EXPECT_EQ(assigned, takers * 2);
}

}  // namespace
