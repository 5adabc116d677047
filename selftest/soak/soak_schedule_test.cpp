// The fault schedule: which operations a seed strikes, and the bounds that
// keep a run checkable whatever the seed and rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/soak/fault_schedule.hpp"

namespace {

soak::Settings with(std::uint64_t seed, std::uint32_t every, std::vector<soak::InjectedFault> faults) {
    soak::Settings s;
    s.seed = seed;
    s.fault_every = every;
    s.faults = std::move(faults);
    return s;
}

const std::vector<soak::InjectedFault> all(std::begin(soak::every_fault), std::end(soak::every_fault));

// The operations of `f` struck among the first `n`.
std::vector<std::uint64_t> struck(const soak::FaultSchedule& schedule, soak::InjectedFault f, std::uint64_t n) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t k = 1; k <= n; ++k)
        if (schedule.strikes(f, k)) out.push_back(k);
    return out;
}

TEST(FaultSchedule, TheSameSeedStrikesTheSameOperations) {
    const soak::FaultSchedule a(with(7, 8, all));
    const soak::FaultSchedule b(with(7, 8, all));
    const soak::FaultSchedule other(with(8, 8, all));
    for (const soak::InjectedFault f : soak::every_fault) {
        EXPECT_EQ(struck(a, f, 2000), struck(b, f, 2000)) << soak::fault_name(f);
        EXPECT_NE(struck(a, f, 2000), struck(other, f, 2000)) << soak::fault_name(f);
        for (std::uint64_t k = 1; k <= 200; ++k) EXPECT_EQ(a.kill_after(f, k), b.kill_after(f, k));
    }
    EXPECT_EQ(a.listener_faults(2000), b.listener_faults(2000));
    EXPECT_NE(a.listener_faults(2000), other.listener_faults(2000));
    // Each kind draws on its own: kill-send's strikes are not kill-hook's.
    EXPECT_NE(struck(a, soak::InjectedFault::kill_send, 2000), struck(a, soak::InjectedFault::kill_hook, 2000));
}

// Pinned, so that a change of the draw (which would change what every kept
// seed replays) is a visible decision.
TEST(FaultSchedule, ASeedsStrikesArePinned) {
    const soak::FaultSchedule s(with(1, 8, all));
    EXPECT_EQ(struck(s, soak::InjectedFault::kill_send, 60),
              (std::vector<std::uint64_t>{3, 5, 10, 16, 24, 30, 33, 45, 50, 56}));
}

TEST(FaultSchedule, OnlyTheFaultsAskedForStrike) {
    const soak::FaultSchedule s(with(3, 2, {soak::InjectedFault::kill_hook}));
    EXPECT_FALSE(struck(s, soak::InjectedFault::kill_hook, 100).empty());
    EXPECT_TRUE(struck(s, soak::InjectedFault::kill_send, 100).empty());
    EXPECT_TRUE(s.listener_faults(100).empty());
}

struct RateCase {
    std::uint32_t every;
    double low, high;  // the share of operations struck, over 20 000
};

class FaultScheduleRate : public testing::TestWithParam<RateCase> {};

// About one in N, never two operations in a row and never the first: so at
// most half of the sends are struck, even at the densest rate.
TEST_P(FaultScheduleRate, StrikesAboutOneInNAndNeverTwoInARow) {
    const RateCase& c = GetParam();
    for (std::uint64_t seed : {0ULL, 1ULL, 99ULL, 18446744073709551615ULL}) {
        const soak::FaultSchedule s(with(seed, c.every, all));
        for (const soak::InjectedFault f : soak::every_fault) {
            const std::vector<std::uint64_t> hit = struck(s, f, 20000);
            const double share = static_cast<double>(hit.size()) / 20000;
            EXPECT_GE(share, c.low) << soak::fault_name(f) << " seed " << seed;
            EXPECT_LE(share, c.high) << soak::fault_name(f) << " seed " << seed;
            EXPECT_FALSE(s.strikes(f, 1));
            for (std::size_t k = 1; k < hit.size(); ++k) ASSERT_GE(hit[k] - hit[k - 1], 2u) << seed;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, FaultScheduleRate,
                         testing::Values(RateCase{2, 0.22, 0.28}, RateCase{8, 0.095, 0.125},
                                         RateCase{20, 0.04, 0.056}, RateCase{1000, 0.0, 0.002}),
                         [](const auto& info) { return "one_in_" + std::to_string(info.param.every); });

TEST(FaultSchedule, KillDelaysAndPausesStayInTheirBounds) {
    const soak::FaultSchedule s(with(5, 2, all));
    bool short_kill = false, long_kill = false, long_pause = false;
    for (std::uint64_t k = 1; k <= 5000; ++k) {
        const auto delay = s.kill_after(soak::InjectedFault::kill_send, k).count();
        EXPECT_GE(delay, 0);
        EXPECT_LE(delay, 3);
        short_kill = short_kill || delay == 0;
        long_kill = long_kill || delay == 3;
        const auto pause = s.pause_length(k).count();
        EXPECT_GE(pause, 50);
        EXPECT_LE(pause, 500);
        long_pause = long_pause || pause == 500;
    }
    EXPECT_TRUE(short_kill && long_kill && long_pause) << "both ends of each range are drawn";
    // The first operation a kind kills on a clock (one no aimed kind
    // strikes first) is killed at once.
    for (const soak::InjectedFault f : {soak::InjectedFault::kill_hook, soak::InjectedFault::kill_send}) {
        const auto aimed = [&](std::uint64_t n) {
            return f == soak::InjectedFault::kill_send ? s.send_aim(n) : s.hook_aim(n).has_value();
        };
        std::uint64_t first = 2;
        while (!s.strikes(f, first) || aimed(first)) ++first;
        EXPECT_EQ(s.kill_after(f, first).count(), 0) << soak::fault_name(f);
    }
}

TEST(FaultSchedule, ListenerFaultsComeInOrderAPauseBeforeAKill) {
    const soak::FaultSchedule s(with(11, 2, all));
    const auto faults = s.listener_faults(500);
    ASSERT_GT(faults.size(), 200u);
    const auto rank = [](soak::InjectedFault f) {
        return std::find(std::begin(soak::every_fault), std::end(soak::every_fault), f) - std::begin(soak::every_fault);
    };
    for (std::size_t k = 1; k < faults.size(); ++k) {
        EXPECT_LE(faults[k - 1].first, faults[k].first);
        if (faults[k - 1].first == faults[k].first) {
            EXPECT_LT(rank(faults[k - 1].second), rank(faults[k].second));
        }
    }
    for (const auto& [n, f] : faults) {
        EXPECT_TRUE(s.strikes(f, n));
        EXPECT_EQ(soak::fault_target(f), soak::FaultTarget::listener) << soak::fault_name(f);
        EXPECT_NE(f, soak::InjectedFault::kill_listener_written) << "struck by its lines, not by the sends";
    }
}

// The aimed kills: a hook check is struck by kill-hook-written or
// kill-hook-claimed (never both), and the listener's struck lines come 1 to
// 2 x SOAK_FAULT_EVERY - 1 apart: a life started after `lines` is killed at
// the next of them, however many lives came and went before.
TEST(FaultSchedule, AimedKillsStrikeTheirOperationsFromTheSeed) {
    const soak::FaultSchedule s(with(4, 5, all));
    const soak::FaultSchedule again(with(4, 5, all));
    const soak::FaultSchedule none(with(4, 5, {soak::InjectedFault::kill_hook}));
    std::size_t written = 0, claimed = 0;
    for (std::uint64_t n = 1; n <= 2000; ++n) {
        const auto aim = s.hook_aim(n);
        EXPECT_EQ(aim, again.hook_aim(n));
        EXPECT_FALSE(none.hook_aim(n));
        if (aim == soak::InjectedFault::kill_hook_written) ++written;
        if (aim == soak::InjectedFault::kill_hook_claimed) {
            ++claimed;
            EXPECT_FALSE(s.strikes(soak::InjectedFault::kill_hook_written, n)) << "written comes first";
        }
    }
    EXPECT_GT(written, 100u);
    EXPECT_GT(claimed, 100u);
    std::uint64_t struck = 0;
    for (std::uint64_t lines = 0; lines <= 500; ++lines) {
        const std::uint64_t k = s.listener_kill_after_lines(lines);
        EXPECT_EQ(k, again.listener_kill_after_lines(lines));
        ASSERT_GE(k, 1u);
        ASSERT_LE(k, 9u) << "at most 2 x 5 - 1 lines to the next";
        // A life that dies after a line short of it leaves the next life
        // the rest of the way to the same struck line.
        if (k > 1) {
            EXPECT_EQ(s.listener_kill_after_lines(lines + 1), k - 1);
        }
        if (k == 1) ++struck;
        EXPECT_EQ(none.listener_kill_after_lines(lines), 0u);
    }
    EXPECT_GT(struck, 70u) << "about one line in 5";
    EXPECT_LT(struck, 130u);
}

}  // namespace
