// Runs the built soak program against the reference tool, healthy and with
// the rare faults, and compares its whole report, exit status and what it
// left behind. Times, the hook-check count and thread ids vary from run to
// run and are masked; with rare-drop, SOAK_SEED and BRELK_FAULT_SEED pin
// exactly which markers are lost.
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

// Every hook-delivered marker is struck, so the duplicates are the markers
// a hook check delivered: how many varies, their form does not. Whether a
// hook check wins any marker from the listener is a race: a run in which
// the stream took every marker passes and shows nothing, so it is run again
// (a few runs in a row without one are all but impossible).
TEST(SoakScenario, RareDuplicateShowsDuplicatedMarkers) {
    constexpr int attempts = 5;
    RunResult r;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "40"},
                                       {"SOAK_SEED", "1"},
                                       {"BRELK_FAULT", "rare-duplicate"},
                                       {"BRELK_FAULT_ONE_IN", "1"}});
        if (r.code != 0) break;
        expect_nothing_left(r);
    }
    EXPECT_EQ(r.code, 101) << "no hook check delivered a marker in " << attempts << " runs";
    EXPECT_EQ(r.err, "");
    std::smatch m;
    const std::string out = mask(r.out);
    ASSERT_TRUE(std::regex_search(
        out, m,
        std::regex("sent: 40\nacknowledged: 40\nrefused: 0\ndelivered exactly once: ([0-9]+)\nlost: 0\n"
                   "duplicated: ([0-9]+)\nunexpected: 0\nhook checks: <n>\nhook checks not exiting 0: 0\n"
                   "anomalies \\(([0-9]+) of ([0-9]+) shown; times in ms from the start\\):\n")))
        << out;
    const int once = std::stoi(m[1]);
    const int duplicated = std::stoi(m[2]);
    EXPECT_GE(duplicated, 1);
    EXPECT_EQ(once + duplicated, 40);
    EXPECT_EQ(std::stoi(m[3]), std::min(10, duplicated));
    EXPECT_EQ(std::stoi(m[4]), duplicated);
    // Each history: at least one hook check delivered it, and its sightings
    // in time order. With every hook delivery struck, a copy that a later
    // hook check took is struck again.
    const std::regex history(
        R"(  SOAK_MARK_1_[0-9]+ duplicated \([0-9]+ times: stream [0-9]+, hook checks #<n>(, #<n>)*\): )"
        R"(send <ms>-<ms> exit 0(; (stream at <ms>|hook check #<n> at <ms>)){2,}\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), history), std::sregex_iterator()),
              std::min(10, duplicated))
        << out;
    expect_nothing_left(r);
}

// The one-message program rarely meets a rare fault: most runs pass, and a
// run that fails shows the verdict. Five runs all but never fail three times.
TEST(SoakScenario, RaceProgramMostlyPassesWithTheRareFaults) {
    for (const char* fault : {"rare-drop", "rare-duplicate"}) {
        int passed = 0;
        for (int i = 0; i < 5; ++i) {
            const RunResult r = run_program(RACE_PROGRAM, {{"BRELK_FAULT", fault}});
            if (r.code == 0) {
                ++passed;
            } else {
                EXPECT_NE(r.out.find("exactly-once invariant violated"), std::string::npos) << r.out;
            }
            expect_nothing_left(r);
        }
        EXPECT_GE(passed, 3) << fault;
    }
}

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
