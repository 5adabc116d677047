// Runs the built soak program against the reference tool, healthy and with
// the rare faults, and compares its whole report, exit status and what it
// left behind. Times, the hook-check count and thread ids vary from run to
// run and are masked; SOAK_SEED and BRELK_FAULT_SEED pin exactly which
// markers a rare fault strikes, and no verdict depends on which delivery
// path is faster.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "selftest/scenario/scenario_support.hpp"
#include "selftest/support/xml_check.hpp"

namespace {

std::string mask(std::string s) {
    static const std::pair<std::regex, const char*> masks[] = {
        {std::regex(R"(' \([0-9]+\) panicked at (.*):[0-9]+:[0-9]+:)"), "' (<id>) panicked at $1:<line>:<col>:"},
        {std::regex(R"(finished in [0-9]+\.[0-9]{2}s)"), "finished in <secs>s"},
        {std::regex(R"(send [0-9]+-[0-9]+ exit)"), "send <ms>-<ms> exit"},
        {std::regex(R"(at [0-9]+\b)"), "at <ms>"},
        {std::regex(R"(#[0-9]+)"), "#<n>"},
        {std::regex(R"(hook checks: [0-9]+)"), "hook checks: <n>"},
        {std::regex(R"(stream [0-9]+, hook [0-9]+)"), "stream <n>, hook <n>"},
        {std::regex(R"(([0-9]+) markers\): p50 [0-9]+ ms, p95 [0-9]+ ms, max [0-9]+ ms)"),
         "$1 markers): p50 <ms> ms, p95 <ms> ms, max <ms> ms"},
        {std::regex(R"(\([0-9]+ checks\): p50 [0-9]+ ms, max [0-9]+ ms)"), "(<n> checks): p50 <ms> ms, max <ms> ms"},
        {std::regex(R"(timeline: [^\n]*)"), "timeline: <file>"},
    };
    for (const auto& [re, with] : masks) s = std::regex_replace(s, re, with);
    return s;
}

const std::string test_name = "many_messages_reach_the_user_exactly_once";

std::string source() { return std::string("tests") + platform::path_separator + "stream_hook_soak.cpp"; }

std::string failing_report(const std::string& captured, const std::string& message) {
    return "\nrunning 1 test\ntest " + test_name + " ... FAILED\n\nfailures:\n\n---- " + test_name + " stdout ----\n" +
           captured + "\nthread '" + test_name + "' (<id>) panicked at " + source() + ":<line>:<col>:\n" + message +
           "\nnote: run with `TEST_BACKTRACE=1` environment variable to display a backtrace\n\n\nfailures:\n    " +
           test_name +
           "\n\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in "
           "<secs>s\n\n";
}

void expect_nothing_left(const RunResult& r) {
    EXPECT_EQ(r.left_in_tmp, std::vector<std::string>{}) << "the home was not removed";
    if (r.processes_left) {
        EXPECT_EQ(*r.processes_left, 0) << "a tool process outlived the run";
    }
}

TEST(SoakScenario, HealthyToolPasses) {
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "40"}, {"SOAK_SEED", "1"}});
    EXPECT_EQ(mask(r.out), "\nrunning 1 test\ntest " + test_name +
                               " ... ok\n\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered "
                               "out; finished in <secs>s\n\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    expect_nothing_left(r);
}

// The seeds pin the markers struck: SOAK_MARK_1_2 and SOAK_MARK_1_15.
TEST(SoakScenario, RareDropShowsExactlyTheLostMarkers) {
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "40"},
                                     {"SOAK_SEED", "1"},
                                     {"BRELK_FAULT", "rare-drop"},
                                     {"BRELK_FAULT_SEED", "2"},
                                     {"SOAK_TIMELINE", "<tmp>/timeline.html"}});
    const std::string captured =
        "SOAK_SEED=1\nsettings: 40 messages, 4 senders, 2 hook checkers\n"
        "tally: sent 40, acknowledged 40, refused 0, exactly once 38, lost 2, duplicated 0, unexpected 0\n"
        "sightings: stream <n>, hook <n>\n"
        "delivery latency (send end to first sighting, 38 markers): p50 <ms> ms, p95 <ms> ms, max <ms> ms\n"
        "hook-check run time (<n> checks): p50 <ms> ms, max <ms> ms\ntimeline: <file>\n";
    EXPECT_EQ(mask(r.out), failing_report(captured,
                                          "not every acknowledged marker reached the user exactly once\n"
                                          "sent: 40\nacknowledged: 40\nrefused: 0\ndelivered exactly once: 38\n"
                                          "lost: 2\nduplicated: 0\nunexpected: 0\nhook checks: <n>\n"
                                          "hook checks not exiting 0: 0\n"
                                          "anomalies (2 of 2 shown; times in ms from the start):\n"
                                          "  SOAK_MARK_1_2 lost: send <ms>-<ms> exit 0; never seen\n"
                                          "  SOAK_MARK_1_15 lost: send <ms>-<ms> exit 0; never seen"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 101);
    // The timeline is left where it was asked for; nothing else is.
    EXPECT_EQ(r.left_in_tmp, std::vector<std::string>{});
}

// The seeds pin the markers struck: with BRELK_FAULT_SEED=3 and one in ten,
// SOAK_MARK_1_12, _14, _23 and _34. BRELK_TEST_HOLD=struck keeps the
// listener's pulses off exactly those markers, so a hook check is certain to
// deliver each of them (and, by the fault, leave a copy that a later path
// delivers again), whichever path is faster on this machine; every other
// marker is never struck and arrives exactly once by either path.
//
// The tally is the same when the stream is flooded first and kept only to
// its first 1000 bytes: every marker comes after the cut, and each stream
// line that holds one is still noted.
struct StreamKeptCase {
    const char* name;
    const char* faults;
    std::vector<std::pair<std::string, std::string>> env;
};

class RareDuplicate : public testing::TestWithParam<StreamKeptCase> {};

TEST_P(RareDuplicate, ShowsExactlyTheDuplicatedMarkers) {
    std::vector<std::pair<std::string, std::string>> env = {{"SOAK_MESSAGES", "40"},
                                                            {"SOAK_SEED", "1"},
                                                            {"BRELK_FAULT", GetParam().faults},
                                                            {"BRELK_FAULT_SEED", "3"},
                                                            {"BRELK_FAULT_ONE_IN", "10"},
                                                            {"BRELK_TEST_HOLD", "struck"}};
    env.insert(env.end(), GetParam().env.begin(), GetParam().env.end());
    const RunResult r = run_program(SOAK_PROGRAM, env);
    EXPECT_EQ(r.code, 101);
    EXPECT_EQ(r.err, "");
    const std::string out = mask(r.out);
    EXPECT_NE(out.find("tally: sent 40, acknowledged 40, refused 0, exactly once 36, lost 0, duplicated 4, "
                       "unexpected 0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("sent: 40\nacknowledged: 40\nrefused: 0\ndelivered exactly once: 36\nlost: 0\n"
                       "duplicated: 4\nunexpected: 0\nhook checks: <n>\nhook checks not exiting 0: 0\n"
                       "anomalies (4 of 4 shown; times in ms from the start):\n"),
              std::string::npos)
        << out;
    // Each history: a hook check delivered it, and another sighting (the
    // stream, or a later hook check that took the copy and was struck
    // again) followed; the order of sightings that land close together
    // depends on when each path was looked at, so it is not pinned.
    const std::regex history(
        R"(  (SOAK_MARK_1_[0-9]+) duplicated \([0-9]+ times: stream [0-9]+, hook checks #<n>(, #<n>)*\): )"
        R"(send <ms>-<ms> exit 0(; (stream at <ms>|hook check #<n> at <ms>)){2,}\n)");
    std::vector<std::string> duplicated;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), history); it != std::sregex_iterator(); ++it) {
        duplicated.push_back((*it)[1].str());
    }
    EXPECT_EQ(duplicated, (std::vector<std::string>{"SOAK_MARK_1_12", "SOAK_MARK_1_14", "SOAK_MARK_1_23",
                                                    "SOAK_MARK_1_34"}))
        << out;
    expect_nothing_left(r);
}

INSTANTIATE_TEST_SUITE_P(
    Stream, RareDuplicate,
    testing::Values(StreamKeptCase{"kept_whole", "rare-duplicate", {}},
                    StreamKeptCase{"flooded_and_cut", "rare-duplicate,stream-flood",
                                   {{"BRELK_FLOOD_BYTES", "5000"}, {"STREAM_KEEP_BYTES", "1000"}}}),
                    [](const testing::TestParamInfo<StreamKeptCase>& i) { return std::string(i.param.name); });

// The one-message program meets a rare fault only when its one marker is
// struck: with every message struck it fails with the fault's verdict, with
// none struck it passes. How often the default rarity lets it pass is a
// probability, for scripts/stress to measure, not for a test to assert.
struct RareFaultCase {
    const char* name;
    const char* fault;
    const char* one_in;  // BRELK_FAULT_ONE_IN: 1 strikes every message; the largest value none
    const char* hold;    // BRELK_TEST_HOLD: "struck" leaves a struck marker to the hook check
    int exit_code;
    const char* expected;  // a line of the report
};

void PrintTo(const RareFaultCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* never = "18446744073709551615";

const RareFaultCase rare_fault_cases[] = {
    {"drop_struck", "rare-drop", "1", "", 101,
     "assertion `left == right` failed: exactly-once invariant violated: stream_count=0 hook_count=0 (expected "
     "total=1)"},
    {"duplicate_struck", "rare-duplicate", "1", "struck", 101,
     "assertion `left == right` failed: exactly-once invariant violated: stream_count=1 hook_count=1 (expected "
     "total=1)"},
    {"drop_not_struck", "rare-drop", never, "", 0, "test result: ok. 1 passed; 0 failed;"},
    {"duplicate_not_struck", "rare-duplicate", never, "struck", 0, "test result: ok. 1 passed; 0 failed;"},
};

class RaceProgramRareFault : public testing::TestWithParam<RareFaultCase> {};

TEST_P(RaceProgramRareFault, FailsExactlyWhenItsMarkerIsStruck) {
    const RareFaultCase& c = GetParam();
    const RunResult r = run_program(RACE_PROGRAM, {{"BRELK_FAULT", c.fault},
                                                   {"BRELK_FAULT_SEED", "1"},
                                                   {"BRELK_FAULT_ONE_IN", c.one_in},
                                                   {"BRELK_TEST_HOLD", c.hold}});
    EXPECT_EQ(r.code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("\n") + c.expected), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    expect_nothing_left(r);
}

INSTANTIATE_TEST_SUITE_P(Cases, RaceProgramRareFault, testing::ValuesIn(rare_fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadSetting {
    const char* name;
    const char* variable;
    const char* value;
    const char* message;
};

void PrintTo(const BadSetting& b, std::ostream* os) { *os << b.name; }

const BadSetting bad_settings[] = {
    {"messages_zero", "SOAK_MESSAGES", "0", "SOAK_MESSAGES must be a whole number from 1 to 100000, not \"0\""},
    {"messages_word", "SOAK_MESSAGES", "many", "SOAK_MESSAGES must be a whole number from 1 to 100000, not \"many\""},
    {"senders_above", "SOAK_SENDERS", "65", "SOAK_SENDERS must be a whole number from 1 to 64, not \"65\""},
    {"checkers_fraction", "SOAK_HOOK_CHECKERS", "1.5",
     "SOAK_HOOK_CHECKERS must be a whole number from 1 to 64, not \"1.5\""},
    {"seed_word", "SOAK_SEED", "x", "SOAK_SEED must be a whole number from 0 to 18446744073709551615, not \"x\""},
};

class SoakBadSetting : public testing::TestWithParam<BadSetting> {};

TEST_P(SoakBadSetting, IsARunnerErrorBeforeAnythingRuns) {
    const BadSetting& b = GetParam();
    const RunResult r = run_program(SOAK_PROGRAM, {{b.variable, b.value}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + std::string(b.message) + "\n");
    EXPECT_EQ(r.code, 101);
    expect_nothing_left(r);
}

INSTANTIATE_TEST_SUITE_P(Cases, SoakBadSetting, testing::ValuesIn(bad_settings),
                         [](const auto& info) { return std::string(info.param.name); });

// The page a real run writes: well formed, no scripts, one row per lost
// marker and the sample of the rest.
TEST(SoakScenario, TimelineOfARealRun) {
    auto base = platform::create_temp_dir("soak_timeline_");
    ASSERT_TRUE(base.ok());
    const std::string page_path = platform::join_path(base.value(), "timeline.html");
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "40"},
                                     {"SOAK_SEED", "1"},
                                     {"BRELK_FAULT", "rare-drop"},
                                     {"BRELK_FAULT_SEED", "2"},
                                     {"SOAK_TIMELINE", page_path}});
    EXPECT_EQ(r.code, 101);
    auto page = platform::read_file(page_path);
    platform::remove_all(base.value());
    ASSERT_TRUE(page.ok()) << page.error().describe();
    xml_check::Parser parser(page.value());
    const auto root = parser.parse();
    ASSERT_TRUE(root) << parser.error();
    EXPECT_TRUE(root->all("script").empty());
    std::vector<std::string> lost;
    int clean = 0;
    const auto svgs = root->all("svg");
    ASSERT_EQ(svgs.size(), 2u);
    for (const auto* g : svgs[0]->all("g")) {
        if (g->attr("data-outcome") == "lost") {
            lost.push_back(g->attr("data-marker"));
            EXPECT_EQ(g->all("circle").size(), 0u) << "a lost marker has no sighting";
        } else if (g->attr("data-outcome") == "exactly-once") {
            ++clean;
        } else {
            ADD_FAILURE() << "row " << g->attr("data-marker") << " is " << g->attr("data-outcome");
        }
    }
    EXPECT_EQ(lost, (std::vector<std::string>{"SOAK_MARK_1_2", "SOAK_MARK_1_15"}));
    EXPECT_EQ(clean, 30);
    int counted = 0;
    for (const auto* bar : svgs[1]->all("rect")) counted += std::stoi(bar->attr("data-count"));
    EXPECT_EQ(counted, 38);
}

}  // namespace
