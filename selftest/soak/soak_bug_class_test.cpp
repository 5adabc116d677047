// Each class of delivery bug that a soak is there to find, planted in the
// reference tool by a switch, fails the soak whose fault kind finds it, or
// makes it inconclusive where the bug leaves a path that never delivers;
// the healthy tool passes the very same soak. Every aimed kill meets the
// reference tool at its pause point (BRELK_TEST_PAUSE), so the moment each
// row needs is hit whenever the kind strikes, and the rates are dense
// enough that it strikes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "selftest/scenario/scenario_support.hpp"

namespace {

using namespace scenario;

struct BugCase {
    const char* name;
    const char* tool_fault;  // BRELK_FAULT
    std::map<std::string, std::string> soak;  // the soak's settings
    const char* verdict;     // "failed" or "inconclusive"
    const char* finds;       // a line of the report that names what it found
};

void PrintTo(const BugCase& c, std::ostream* os) { *os << c.name; }

const BugCase bug_cases[] = {
    {"redelivered_after_a_listener_killed_at_its_write", "redeliver-in-doubt",
     {{"SOAK_FAULTS", "kill-listener-written"}, {"SOAK_FAULT_EVERY", "4"}}, "failed", "\n  duplicated: "},
    {"redelivered_after_a_hook_check_killed_at_its_write", "redeliver-in-doubt",
     {{"SOAK_FAULTS", "kill-hook-written,pause-listener"}, {"SOAK_FAULT_EVERY", "3"}}, "failed", "\n  duplicated: "},
    {"a_failed_write_taken_for_a_delivery", "write-fail-delivered",
     {{"SOAK_FAULTS", "vanish-reader"}, {"SOAK_FAULT_EVERY", "8"}}, "failed", "\n  lost: "},
    {"a_long_line_written_twice", "long-twice", {{"SOAK_BODY", "long"}}, "failed", "\n  duplicated: "},
    {"no_last_pass_at_the_stop", "no-last-pass", {{"SOAK_FAULTS", "stop-pending"}, {"SOAK_FAULT_EVERY", "8"}},
     "failed", "\n  lost: "},
    {"a_half_written_queue_entry_read", "torn-queue", {{"SOAK_FAULTS", "kill-send-queuing"}, {"SOAK_FAULT_EVERY", "4"}},
     "failed", "\n  unexpected lines: "},
    {"a_hook_check_that_never_finds_its_session", "hook-blind",
     {{"SOAK_FAULTS", "pause-listener"}, {"SOAK_FAULT_EVERY", "8"}}, "failed",
     "\n  hook checks that left messages waiting: "},
    {"a_hook_check_that_takes_one_of_several", "hook-takes-one",
     {{"SOAK_FAULTS", "pause-listener"}, {"SOAK_FAULT_EVERY", "8"}}, "failed",
     "\n  hook checks that left messages waiting: "},
    // Its pulse far beyond the run, so that the hook checks take every
    // message however slow the machine.
    {"a_listener_that_pulses_in_seconds", "slow-pulse", {{"BRELK_SLOW_PULSE_MS", "600000"}}, "inconclusive",
     "\n  no marker came by the stream, though "},
};

// A directory for a soak's SOAK_OUT, removed with everything in it.
struct OutDir {
    std::string base = platform::create_temp_dir("soak_bug_").value();
    std::string out = platform::join_path(base, "run");
    ~OutDir() { platform::remove_all(base); }
};

// The run's own settings for every row: 100 markers, a fixed seed.
RunResult soak(const std::map<std::string, std::string>& settings, const char* tool_fault, const std::string& out) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"SOAK_MESSAGES", "100"}, {"SOAK_SEED", "1"}, {"SOAK_OUT", out}, {"BRELK_FAULT", tool_fault}};
    for (const auto& [name, value] : settings) env.emplace_back(name, value);
    return run_program(SOAK_PROGRAM, env);
}

std::string verdict_of(const std::string& dir) {
    const auto results = platform::read_file(platform::join_path(dir, "results.json"));
    if (!results) return "no results.json";
    for (const char* v : {"passed", "failed", "inconclusive"})
        if (results.value().find(std::string("\"verdict\": \"") + v + "\"") != std::string::npos) return v;
    return "no verdict";
}

class SoakBugClass : public testing::TestWithParam<BugCase> {};

TEST_P(SoakBugClass, IsFoundByItsFaultKindAndTheHealthyToolPassesTheSameSoak) {
    const BugCase& c = GetParam();
    {
        const OutDir d;
        const RunResult r = soak(c.soak, c.tool_fault, d.out);
        EXPECT_EQ(r.code(), 101) << r.out << r.err;
        EXPECT_EQ(verdict_of(d.out), c.verdict) << r.out;
        EXPECT_NE(r.out.find(c.finds), std::string::npos) << r.out;
        EXPECT_EQ(r.left_in_tmp, std::vector<std::string>{});
    }
    const OutDir d;
    const RunResult r = soak(c.soak, "", d.out);
    EXPECT_EQ(r.code(), 0) << r.out << r.err;
    EXPECT_EQ(verdict_of(d.out), "passed") << r.out;
    EXPECT_EQ(r.left_in_tmp, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, SoakBugClass, testing::ValuesIn(bug_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
