// How a send ended, decided from its run alone: one case per distinction
// the rule makes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/soak/send_outcome.hpp"

namespace {

constexpr std::chrono::seconds limit{30};

platform::Finished exited(std::optional<int> code, int signal = 0) {
    platform::Finished f;
    f.status.code = code;
    f.status.signal = signal;
    return f;
}

// How this program's kill ends a process here.
#ifdef _WIN32
const std::optional<int> killed_code = static_cast<int>(platform::kill_exit_code);
platform::Finished killed() { return exited(killed_code); }
#else
const std::optional<int> killed_code = std::nullopt;
platform::Finished killed() { return exited(std::nullopt, 9); }
#endif

struct SendOutcomeCase {
    const char* name;
    soak::InvocationEnd end;
    soak::SendOutcome outcome;
    std::optional<int> exit_code;
    std::string cause;  // "=status": the status described
};

const SendOutcomeCase cases[] = {
    {"not_started", {"NotFound: no such file", false, std::nullopt, 0, std::nullopt}, soak::SendOutcome::not_sent, std::nullopt,
     "NotFound: no such file"},
    {"timed_out", {"", true, std::nullopt, 0, std::nullopt}, soak::SendOutcome::indeterminate, std::nullopt,
     "killed at its time limit of 30 s"},
    {"timed_out_after_a_strike", {"", true, std::nullopt, 4, std::nullopt}, soak::SendOutcome::indeterminate, std::nullopt,
     "killed at its time limit of 30 s"},
    {"exit_0_unstruck", {"", false, exited(0), 0, std::nullopt}, soak::SendOutcome::acknowledged, 0, ""},
    // The run acknowledged its message before the kill reached it.
    {"exit_0_after_a_strike", {"", false, exited(0), 3, std::nullopt}, soak::SendOutcome::acknowledged, 0, ""},
    // A strike that came once the run had exited by itself (its own status
    // says so) changes nothing: the exit decides.
    {"non_zero_after_a_strike_that_came_too_late", {"", false, exited(3), 3, std::nullopt}, soak::SendOutcome::refused, 3,
     "it ended by itself before fault 3's kill reached it"},
    {"non_zero_unstruck", {"", false, exited(3), 0, std::nullopt}, soak::SendOutcome::refused, 3, ""},
    {"killed_by_a_strike", {"", false, killed(), 5, std::nullopt}, soak::SendOutcome::indeterminate, killed_code,
     "killed by fault 5"},
    // A process that ended as a kill ends one, with no strike sent: the
    // tool's own doing.
    {"killed_unstruck", {"", false, killed(), 0, std::nullopt}, soak::SendOutcome::refused, killed_code, "=status"},
    {"signal_unstruck", {"", false, exited(std::nullopt, 6), 0, std::nullopt}, soak::SendOutcome::refused, std::nullopt,
     "=status"},
    {"signal_after_a_strike_that_is_not_a_kill", {"", false, exited(std::nullopt, 6), 5, std::nullopt},
     soak::SendOutcome::refused, std::nullopt, "=status; it ended by itself before fault 5's kill reached it"},
};

class SendOutcomeRule : public testing::TestWithParam<SendOutcomeCase> {};

TEST_P(SendOutcomeRule, DecidesFromTheRunAlone) {
    const SendOutcomeCase& c = GetParam();
    const soak::SendCompleted done = soak::send_completed(7, c.end, limit);
    EXPECT_EQ(done.marker, 7u);
    EXPECT_EQ(soak::send_outcome_name(done.outcome), soak::send_outcome_name(c.outcome));
    EXPECT_EQ(done.exit_code, c.exit_code);
    std::string cause = c.cause;
    if (cause.starts_with("=status")) cause.replace(0, 7, c.end.finished->status.describe());
    EXPECT_EQ(done.cause, cause);
    EXPECT_EQ(done.killed_by, done.outcome == soak::SendOutcome::indeterminate && !c.end.timed_out ? c.end.struck : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SendOutcomeRule, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<SendOutcomeCase>& i) { return std::string(i.param.name); });

}  // namespace
