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

struct SendOutcomeCase {
    const char* name;
    soak::InvocationEnd end;
    soak::SendOutcome outcome;
    std::optional<int> exit_code;
    std::string cause;  // "=status": the status described
};

const SendOutcomeCase cases[] = {
    {"not_started", {"NotFound: no such file", false, std::nullopt, 0}, soak::SendOutcome::not_sent, std::nullopt,
     "NotFound: no such file"},
    {"timed_out", {"", true, std::nullopt, 0}, soak::SendOutcome::indeterminate, std::nullopt,
     "killed at its time limit of 30 s"},
    {"timed_out_after_a_strike", {"", true, std::nullopt, 4}, soak::SendOutcome::indeterminate, std::nullopt,
     "killed at its time limit of 30 s"},
    {"exit_0_unstruck", {"", false, exited(0), 0}, soak::SendOutcome::acknowledged, 0, ""},
    // The run acknowledged its message before the kill reached it.
    {"exit_0_after_a_strike", {"", false, exited(0), 3}, soak::SendOutcome::acknowledged, 0, ""},
    {"non_zero_after_a_strike", {"", false, exited(1), 3}, soak::SendOutcome::indeterminate, 1,
     "killed by fault 3"},
    {"non_zero_unstruck", {"", false, exited(3), 0}, soak::SendOutcome::refused, 3, ""},
    {"signal_after_a_strike", {"", false, exited(std::nullopt, 9), 5}, soak::SendOutcome::indeterminate,
     std::nullopt, "killed by fault 5"},
    {"signal_unstruck", {"", false, exited(std::nullopt, 6), 0}, soak::SendOutcome::refused, std::nullopt,
     "=status"},
};

class SendOutcomeRule : public testing::TestWithParam<SendOutcomeCase> {};

TEST_P(SendOutcomeRule, DecidesFromTheRunAlone) {
    const SendOutcomeCase& c = GetParam();
    const soak::SendCompleted done = soak::send_completed(7, c.end, limit);
    EXPECT_EQ(done.marker, 7u);
    EXPECT_EQ(soak::send_outcome_name(done.outcome), soak::send_outcome_name(c.outcome));
    EXPECT_EQ(done.exit_code, c.exit_code);
    EXPECT_EQ(done.cause, c.cause == "=status" ? c.end.finished->status.describe() : c.cause);
}

INSTANTIATE_TEST_SUITE_P(Cases, SendOutcomeRule, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<SendOutcomeCase>& i) { return std::string(i.param.name); });

}  // namespace
