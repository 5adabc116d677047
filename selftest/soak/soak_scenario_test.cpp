// Runs the built soak program against the reference tool, healthy and with
// the rare faults, and compares its whole report, exit status and what it
// left behind. Times, the hook-check count and thread ids vary from run to
// run and are masked; SOAK_SEED and BRELK_FAULT_SEED pin exactly which
// markers a rare fault strikes, and no verdict depends on which delivery
// path is faster.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "selftest/scenario/scenario_support.hpp"
#include "selftest/support/xml_check.hpp"

namespace {

using namespace scenario;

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

std::string source() {
    return std::string("tests") + platform::path_separator + "soak" + platform::path_separator + "test.cpp";
}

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

// The passing report, status 0, nothing left, and nothing on standard error
// but, where processes were killed, the note on the markers that were in
// flight in them (the reference tool may lose the one it was writing).
void expect_passed(const RunResult& r) {
    EXPECT_EQ(mask(r.out), "\nrunning 1 test\ntest " + test_name +
                               " ... ok\n\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered "
                               "out; finished in <secs>s\n\n");
    static const std::regex in_flight_note(
        R"(note: [0-9]+ acknowledged markers? never arrived, each excused as in flight in a process killed while it )"
        R"(could have held it \(at most SOAK_IN_FLIGHT=1 a kill\); SOAK_STRICT=1 fails the run for that)"
        R"(( \(each is in [^\n]*\))?\n)");
    EXPECT_TRUE(r.err.empty() || std::regex_match(r.err, in_flight_note)) << r.err;
    EXPECT_EQ(r.code(), 0);
    expect_nothing_left(r);
}

TEST(SoakScenario, HealthyToolPasses) {
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "40"}, {"SOAK_SEED", "1"}});
    expect_passed(r);
}

// The seeds pin the markers struck: SOAK_MARK_1_08 and SOAK_MARK_1_25.
TEST(SoakScenario, RareDropShowsExactlyTheLostMarkers) {
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "40"},
                                     {"SOAK_SEED", "1"},
                                     {"BRELK_FAULT", "rare-drop"},
                                     {"BRELK_FAULT_SEED", "7"},
                                     {"SOAK_BODY", "short"},
                                     {"SOAK_TIMELINE", "<tmp>/timeline.html"}});
    const std::string captured =
        "SOAK_SEED=1\nsettings: 40 messages, 4 senders, 2 hook checkers\n"
        "tally: sent 40, acknowledged 40, refused 0, not sent 0, indeterminate 0, exactly once 38, recovered 0, "
        "lost 2, lost in a crash 0, duplicated 0, unexpected 0\n"
        "sightings: stream <n>, hook <n>\n"
        "delivery latency (send end to first sighting, 38 markers): p50 <ms> ms, p95 <ms> ms, max <ms> ms\n"
        "delivery latency (send start to first sighting, 38 markers): p50 <ms> ms, p95 <ms> ms, max <ms> ms\n"
        "hook-check run time (<n> checks): p50 <ms> ms, max <ms> ms\n"
        "delivered by: stream <n>, hook <n> (first sightings); chances: stream 40 (sent while a life was free to "
        "take them), hook 0 (hook checks with a message only they could take)\n"
        "timeline: <file>\n";
    EXPECT_EQ(mask(r.out), failing_report(captured,
                                          "not every acknowledged marker reached the user exactly once\n"
                                          "  lost: 2 acknowledged markers never arrived\n"
                                          "sent: 40\nacknowledged: 40\nrefused: 0\nnot sent: 0\n"
                                          "indeterminate: 0\ndelivered exactly once: 38\nrecovered: 0\n"
                                          "lost: 2\nlost in a crash: 0\nduplicated: 0\nunexpected: 0\n"
                                          "hook checks: <n>\nhook checks killed: 0\n"
                                          "hook checks not exiting 0: 0\n"
                                          "anomalies (2 of 2 shown; times in ms from the start):\n"
                                          "  SOAK_MARK_1_08 lost: send <ms>-<ms> exit 0; never seen\n"
                                          "  SOAK_MARK_1_25 lost: send <ms>-<ms> exit 0; never seen"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code(), 101);
    // The timeline is left where it was asked for; nothing else is.
    EXPECT_EQ(r.left_in_tmp, std::vector<std::string>{});
}

// The seeds pin the markers struck: with BRELK_FAULT_SEED=3 and one in ten,
// SOAK_MARK_1_05, _12, _14, _23 and _34. BRELK_TEST_HOLD=struck keeps the
// listener's pulses off exactly those markers, so a hook check is certain to
// deliver each of them (and, by the fault, leave a copy that a later path
// delivers again), whichever path is faster on this machine; every other
// marker is never struck and arrives exactly once by either path.
//
// The tally is the same when the stream, or every hook check's output, is
// flooded first and kept only to its first 1000 bytes: every marker comes
// after the cut, and each line of either that holds one is still noted.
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
                                                            {"SOAK_BODY", "short"},
                                                            {"BRELK_FAULT_ONE_IN", "10"},
                                                            {"BRELK_TEST_HOLD", "struck"}};
    env.insert(env.end(), GetParam().env.begin(), GetParam().env.end());
    const RunResult r = run_program(SOAK_PROGRAM, env);
    EXPECT_EQ(r.code(), 101);
    EXPECT_EQ(r.err, "");
    const std::string out = mask(r.out);
    EXPECT_NE(out.find("tally: sent 40, acknowledged 40, refused 0, not sent 0, indeterminate 0, exactly once 35, "
                       "recovered 0, lost 0, lost in a crash 0, duplicated 5, unexpected 0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("sent: 40\nacknowledged: 40\nrefused: 0\nnot sent: 0\nindeterminate: 0\n"
                       "delivered exactly once: 35\nrecovered: 0\nlost: 0\nlost in a crash: 0\nduplicated: 5\n"
                       "unexpected: 0\nhook checks: <n>\nhook checks killed: 0\nhook checks not exiting 0: 0\n"
                       "anomalies (5 of 5 shown; times in ms from the start):\n"),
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
    EXPECT_EQ(duplicated, (std::vector<std::string>{"SOAK_MARK_1_05", "SOAK_MARK_1_12", "SOAK_MARK_1_14",
                                                    "SOAK_MARK_1_23", "SOAK_MARK_1_34"}))
        << out;
    expect_nothing_left(r);
}

INSTANTIATE_TEST_SUITE_P(
    Stream, RareDuplicate,
    testing::Values(StreamKeptCase{"kept_whole", "rare-duplicate", {}},
                    StreamKeptCase{"flooded_and_cut", "rare-duplicate,stream-flood",
                                   {{"BRELK_FLOOD_BYTES", "5000"}, {"STREAM_KEEP_BYTES", "1000"}}},
                    StreamKeptCase{"hook_checks_flooded_and_cut", "rare-duplicate,hook-flood",
                                   {{"BRELK_FLOOD_BYTES", "5000"}, {"OUTPUT_KEEP_BYTES", "1000"}}}),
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
    EXPECT_EQ(r.code(), c.exit_code) << r.out << r.err;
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
    {"faults_unknown", "SOAK_FAULTS", "kill-all",
     "SOAK_FAULTS must be \"all\" or a comma list of kill-hook, kill-send, pause-listener, kill-listener, "
     "kill-hook-written, kill-hook-claimed, kill-send-queuing, kill-listener-written, stop-pending and vanish-reader, "
     "not "
     "\"kill-all\""},
    {"fault_rate_one", "SOAK_FAULT_EVERY", "1", "SOAK_FAULT_EVERY must be a whole number from 2 to 1000000, not \"1\""},
    {"fault_clock_gone", "SOAK_FAULT_EVERY_MS", "150",
     "SOAK_FAULT_EVERY_MS is no longer read, not \"150\": faults strike operations now, drawn from SOAK_SEED; set "
     "SOAK_FAULT_EVERY (about one in N operations, 2 to 1000000) instead"},
    {"in_flight_zero", "SOAK_IN_FLIGHT", "0", "SOAK_IN_FLIGHT must be a whole number from 1 to 1000, not \"0\""},
    {"strict_word", "SOAK_STRICT", "true", "SOAK_STRICT must be a whole number from 0 to 1, not \"true\""},
    {"out_empty", "SOAK_OUT", "", "SOAK_OUT must name a directory, not \"\""},
    // Found out before the run, not after it.
    {"timeline_a_directory", "SOAK_TIMELINE", ".",
     "SOAK_TIMELINE: cannot write the timeline to '.': InvalidInput: it is a directory"},
#ifndef _WIN32
    {"timeline_in_a_missing_folder", "SOAK_TIMELINE", "no-such-folder/soak.html",
     "SOAK_TIMELINE: cannot write the timeline to 'no-such-folder/soak.html': NotFound: No such file or directory "
     "(os error 2)"},
#endif
};

class SoakBadSetting : public testing::TestWithParam<BadSetting> {};

TEST_P(SoakBadSetting, IsARunnerErrorBeforeAnythingRuns) {
    const BadSetting& b = GetParam();
    const RunResult r = run_program(SOAK_PROGRAM, {{b.variable, b.value}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + std::string(b.message) + "\n");
    EXPECT_EQ(r.code(), 101);
    expect_nothing_left(r);
}

INSTANTIATE_TEST_SUITE_P(Cases, SoakBadSetting, testing::ValuesIn(bad_settings),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// A named pipe that no process reads would hold the program at the end of a
// whole soak: it is refused at the start instead, before anything runs.
TEST(SoakTimeline, ANamedPipeWithoutAReaderIsRefusedBeforeAnythingRuns) {
    const RunPlace place;
    ASSERT_TRUE(place.ok());
    const std::string fifo = platform::join_path(place.base(), "timeline.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const RunResult r = place.run(native(SOAK_PROGRAM), {}, {{"SOAK_TIMELINE", fifo}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: SOAK_TIMELINE: cannot write the timeline to '" + fifo +
                         "': BrokenPipe: a named pipe that no process reads; start its reader first\n");
    EXPECT_EQ(r.code(), 101);
    expect_nothing_left(r);
}
#endif

// The page a real run writes: well formed, no scripts, one row per lost
// marker and the sample of the rest.
TEST(SoakScenario, TimelineOfARealRun) {
    auto base = platform::create_temp_dir("soak_timeline_");
    ASSERT_TRUE(base.ok());
    const std::string page_path = platform::join_path(base.value(), "timeline.html");
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "40"},
                                     {"SOAK_SEED", "1"},
                                     {"BRELK_FAULT", "rare-drop"},
                                     {"BRELK_FAULT_SEED", "7"},
                                     {"SOAK_BODY", "short"},
                                     {"SOAK_TIMELINE", page_path}});
    EXPECT_EQ(r.code(), 101);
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
    ASSERT_EQ(svgs.size(), 3u) << "the timeline, the latency histogram and the latency over time";
    for (const auto* g : svgs[0]->all("g")) {
        if (g->attr("data-row").empty()) continue;  // the lives strip, the bands, the legends
        if (g->attr("data-outcome") == "lost") {
            lost.push_back(g->attr("data-marker"));
            EXPECT_EQ(g->all("circle").size(), 0u) << "a lost marker has no sighting";
        } else if (g->attr("data-outcome") == "exactly-once") {
            ++clean;
        } else {
            ADD_FAILURE() << "row " << g->attr("data-marker") << " is " << g->attr("data-outcome");
        }
    }
    EXPECT_EQ(lost, (std::vector<std::string>{"SOAK_MARK_1_08", "SOAK_MARK_1_25"}));
    EXPECT_EQ(clean, 30);
    int counted = 0;
    for (const auto* bar : svgs[1]->all("rect"))
        if (!bar->attr("data-count").empty()) counted += std::stoi(bar->attr("data-count"));
    EXPECT_EQ(counted, 38);
}

}  // namespace

namespace {

// ---- The history on disk ----------------------------------------------------------

// A directory of the test's own: a run's SOAK_OUT goes below it, so that the
// files outlive the run and are read here; removed at the end.
struct OutDir {
    std::string base = platform::create_temp_dir("soak_out_").value();
    std::string out = platform::join_path(base, "run");
    ~OutDir() { platform::remove_all(base); }
    std::string file(const char* name) const { return platform::join_path(out, name); }
};

// The text of `s` from the start of `from` to the start of `to`.
std::string between(const std::string& s, const std::string& from, const std::string& to) {
    const auto a = s.find(from);
    const auto b = a == std::string::npos ? a : s.find(to, a);
    if (b == std::string::npos) return "<" + from + "..." + to + " not found>";
    return s.substr(a, b - a);
}

std::vector<std::string> history_events(const std::string& path) {
    std::vector<std::string> kinds;
    auto text = platform::read_file(path);
    if (!text) return kinds;
    const std::regex event(R"re("event":"([a-z-]+)")re");
    const std::regex kind(R"re("kind":"([a-z-]+)")re");
    std::smatch m;
    std::size_t at = 0;
    while (at < text.value().size()) {
        const auto nl = text.value().find('\n', at);
        const std::string line = text.value().substr(at, nl - at);
        at = nl == std::string::npos ? text.value().size() : nl + 1;
        if (std::regex_search(line, m, event)) {
            std::string k = m[1].str();
            std::smatch f;
            if (k == "fault-begun" && std::regex_search(line, f, kind)) {
                k += ' ';
                k += f[1].str();
            }
            kinds.push_back(k);
        }
    }
    return kinds;
}

std::size_t count_of(const std::vector<std::string>& v, const std::string& what) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), what));
}

TEST(SoakHistory, ARunsHistoryRecheckedGivesItsOwnTallyAndVerdict) {
    const OutDir d;
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "40"},
                                                   {"SOAK_SEED", "1"},
                                                   {"BRELK_FAULT", "rare-drop"},
                                                   {"BRELK_FAULT_SEED", "7"},
                                                   {"SOAK_BODY", "short"},
                                                   {"SOAK_OUT", d.out}});
    EXPECT_EQ(r.code(), 101);
    EXPECT_NE(r.out.find("\nhistory: " + d.file("history.jsonl") + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ntimeline: " + d.file("timeline.html") + "\n"), std::string::npos) << r.out;
    auto results = platform::read_file(d.file("results.json"));
    ASSERT_TRUE(results) << results.error().describe();
    EXPECT_NE(results.value().find("\"verdict\": \"failed\""), std::string::npos);
    EXPECT_NE(results.value().find("\"marker\": \"SOAK_MARK_1_25\""), std::string::npos);
    const std::vector<std::string> events = history_events(d.file("history.jsonl"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "run");
    EXPECT_EQ(events.back(), "run-ended");
    EXPECT_EQ(count_of(events, "send-invoked"), 40u);
    EXPECT_EQ(count_of(events, "send-completed"), 40u);

    // Unmasked: every count and every latency figure is the run's own.
    const RunResult c = run_program(SOAK_PROGRAM, {}, {"--check", d.out});
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.code(), 101);
    const std::string message = between(r.out, "not every acknowledged", "\nnote: run with");
    EXPECT_EQ(c.out, "SOAK_SEED=1\nsettings: 40 messages, 4 senders, 2 hook checkers\n" +
                         between(r.out, "tally: ", "timeline: ") + message + "\nverdict: failed\n");
    expect_nothing_left(c);
}

TEST(SoakHistory, AnOutDirectoryThatHoldsARunAlreadyIsRefused) {
    const OutDir d;
    ASSERT_TRUE(platform::create_dirs(d.out));
    ASSERT_TRUE(platform::write_file(d.file("history.jsonl"), "kept\n"));
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_OUT", d.out}});
    EXPECT_EQ(r.code(), 101);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: SOAK_OUT: cannot make " + d.file("history.jsonl") + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("(name a new or empty directory, so that no run's files are overwritten)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(platform::read_file(d.file("history.jsonl")).value(), "kept\n");
    expect_nothing_left(r);
}

// A run killed outright (as a CI time limit kills) keeps its history up to
// that moment, and a re-check reads it with a note that it is incomplete.
TEST(SoakHistory, ARunKilledOutrightKeepsItsHistoryUpToThatMoment) {
    const OutDir d;
    const std::string tmp = platform::join_path(d.base, "tmp");
    ASSERT_TRUE(platform::create_dirs(tmp));
    platform::Command cmd;
    cmd.program = native(SOAK_PROGRAM);
    cmd.env = {{"TMPDIR", tmp}, {"TMP", tmp}, {"TEMP", tmp}, {"BRELK_FAULT", ""}, {"BRELK_TEST_HOLD", ""},
               {"SOAK_MESSAGES", "100000"}, {"SOAK_SEED", "1"}, {"SOAK_OUT", d.out}};
    cmd.in = cmd.out = cmd.err = platform::Stdio::null;
    auto run = platform::Child::spawn(cmd);
    ASSERT_TRUE(run) << run.error().describe();
    // Killed once its history holds a send that ended: a handshake on the
    // file, not a sleep.
    const auto guard = platform::monotonic_now() + std::chrono::seconds(120);
    bool sent = false;
    while (!sent && platform::monotonic_now() < guard) {
        auto text = platform::read_file(d.file("history.jsonl"));
        sent = text && text.value().find("\"send-completed\"") != std::string::npos;
        if (!sent) platform::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(run.value().kill());
    ASSERT_TRUE(run.value().wait());
    ASSERT_TRUE(sent) << "no send ended within the guard";

    const RunResult c = run_program(SOAK_PROGRAM, {}, {"--check", d.out});
    EXPECT_TRUE(c.code() == 0 || c.code() == 101) << c.code();
    EXPECT_EQ(c.out.rfind("SOAK_SEED=1\nsettings: 100000 messages, 4 senders, 2 hook checkers\ntally: sent ", 0), 0u)
        << c.out;
    EXPECT_NE(c.err.find("note: the run did not reach its end (it was interrupted or killed)"), std::string::npos)
        << c.err;
    EXPECT_EQ(platform::exists(d.file("results.json")), false) << "only a run that reached its end has results";
    // The killed run's tool runs ended with it; its home waits for the next
    // run's sweep, in the test's own directory.
    if (const auto left = processes_mentioning(tmp)) {
        EXPECT_EQ(*left, 0) << "a tool process outlived the killed run";
    }
}

struct CheckCase {
    const char* name;
    const char* history;  // the file's text; nullptr: no file
    std::vector<std::string> args;  // after --check; "<dir>" is the directory
    int code;
    const char* out;  // the start of standard output
    const char* err;  // the start of standard error
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* run_line =
    R"({"t":0,"event":"run","prefix":"M_","seed":3,"messages":2,"senders":1,"hook_checkers":1,"faults":[],)"
    R"("fault_every":20,"in_flight":1,"strict":false})"
    "\n"
    R"({"t":0,"event":"listener-started","life":1})"
    "\n"
    R"({"t":1,"event":"send-invoked","marker":0,"sender":0})"
    "\n"
    R"({"t":2,"event":"send-completed","marker":0,"outcome":"acknowledged","exit_code":0})"
    "\n"
    R"({"t":3,"event":"stream-sighting","life":1,"line":"M_0"})"
    "\n";

const std::string torn_history = std::string(run_line) + R"({"t":5,"event":"send-inv)";
const std::string malformed_history = std::string(run_line) + "oops\n" + R"({"t":5,"event":"run-ended"})" + "\n";
const std::string hook_check_backwards = std::string(run_line) +
                                         R"({"t":87.5,"event":"hook-check-started","number":1,"life":1})" "\n"
                                         R"({"t":10,"event":"hook-check-ended","number":1,"exit_code":0,)"
                                         R"("killed":false,"markers":[]})" "\n";
const std::string send_backwards = [] {
    std::string h = run_line;
    const std::string completed = R"({"t":2,"event":"send-completed")";
    h.replace(h.find(completed), completed.size(), R"({"t":0.5,"event":"send-completed")");
    return h;
}();
const std::string time_beyond_any_run = std::string(run_line) + R"({"t":1e300,"event":"run-ended"})" "\n";
// A history of this soak (its markers padded) that no run writes: a kill
// the run did not ask for.
const std::string unasked_fault = [] {
    std::string h = run_line;
    const std::string prefix = R"("prefix":"M_",)";
    h.replace(h.find(prefix), prefix.size(), prefix + R"("marker_width":1,)");
    return h + R"({"t":4,"event":"fault-begun","fault":1,"kind":"kill-listener","target":1})" "\n";
}();

const CheckCase check_cases[] = {
    {"passing_and_whole", R"({"t":0,"event":"run","prefix":"M_","seed":3,"messages":2,"senders":1,)"
                          R"("hook_checkers":1,"faults":[],"fault_every":20,"in_flight":1,"strict":false})"
                          "\n"
                          R"({"t":0,"event":"listener-started","life":1})"
                          "\n"
                          R"({"t":1,"event":"send-invoked","marker":0,"sender":0})"
                          "\n"
                          R"({"t":2,"event":"send-completed","marker":0,"outcome":"acknowledged","exit_code":0})"
                          "\n"
                          R"({"t":3,"event":"stream-sighting","life":1,"line":"M_0"})"
                          "\n"
                          R"({"t":4,"event":"run-ended"})"
                          "\n",
     {"<dir>"}, 0,
     "SOAK_SEED=3\nsettings: 2 messages, 1 senders, 1 hook checkers\n"
     "tally: sent 1, acknowledged 1, refused 0, not sent 0, indeterminate 0, exactly once 1, recovered 0, lost 0, "
     "lost in a crash 0, duplicated 0, unexpected 0\n"
     "sightings: stream 1, hook 0\n"
     "delivery latency (send end to first sighting, 1 markers): p50 1 ms, p95 1 ms, max 1 ms\n"
     "delivery latency (send start to first sighting, 1 markers): p50 2 ms, p95 2 ms, max 2 ms\n"
     "hook-check run time (0 checks): p50 0 ms, max 0 ms\n"
     "delivered by: stream 1, hook 0 (first sightings); chances: stream 0 (sent while a life was free to take "
     "them), hook 0 (hook checks with a message only they could take)\n"
     "verdict: passed\n",
     ""},
    {"torn_by_a_crash", torn_history.c_str(), {"<dir>"}, 0, "SOAK_SEED=3\n",
     "note: history.jsonl line 6 is cut short (not JSON: "},
    {"malformed_line_before_the_last", malformed_history.c_str(), {"<dir>"}, 101, "",
     "error: history.jsonl line 6: not JSON: "},
    {"first_line_no_run", "{\"t\":0,\"event\":\"run\"}\n", {"<dir>"}, 101, "",
     "error: history.jsonl line 1: \"prefix\" is missing\n"},
    {"no_history", nullptr, {"<dir>"}, 101, "", "error: cannot read "},
    {"no_directory_named", "", {}, 101, "",
     "error: --check takes one argument: the directory that holds history.jsonl\n"},
    // Not the current directory's history by default.
    {"empty_directory_named", "", {""}, 101, "", "error: --check must name a directory, not \"\"\n"},
    // Times that go backwards, or beyond any run, are malformed lines.
    {"hook_check_ending_before_its_start", hook_check_backwards.c_str(), {"<dir>"}, 101, "",
     "error: history.jsonl line 7: hook check #1 ended at 10 ms, before it started (at 87.5 ms)\n"},
    {"send_ending_before_its_start", send_backwards.c_str(), {"<dir>"}, 101, "",
     "error: history.jsonl line 4: the send of marker 0 ended at 0.5 ms, before it started (at 1 ms)\n"},
    {"time_beyond_any_run", time_beyond_any_run.c_str(), {"<dir>"}, 101, "",
     "error: history.jsonl line 6: \"t\" is out of range\n"},
    {"a_fault_the_run_did_not_ask_for", unasked_fault.c_str(), {"<dir>"}, 101, "",
     "error: history.jsonl line 6: fault 1 is a kill-listener, which the run did not ask for (faults: none)\n"},
};

class SoakCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(SoakCheck, ReadsAHistoryAndStartsNoTool) {
    const CheckCase& c = GetParam();
    const OutDir d;
    ASSERT_TRUE(platform::create_dirs(d.out));
    if (c.history) {
        ASSERT_TRUE(platform::write_file(d.file("history.jsonl"), c.history));
    }
    std::vector<std::string> args = {"--check"};
    for (const std::string& a : c.args) args.push_back(a == "<dir>" ? d.out : a);
    const RunResult r = run_program(SOAK_PROGRAM, {}, args);
    EXPECT_EQ(r.code(), c.code) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, std::string(c.out).size()), c.out) << r.out;
    EXPECT_EQ(r.err.substr(0, std::string(c.err).size()), c.err) << r.err;
    if (std::string(c.err).empty()) {
        EXPECT_EQ(r.err, "");
    }
    expect_nothing_left(r);
}

INSTANTIATE_TEST_SUITE_P(Cases, SoakCheck, testing::ValuesIn(check_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// SOAK_OUT is made only when a run starts: a listing, the usage, a bad
// option or a selection that runs nothing leaves no directory (with an empty
// history.jsonl) that would refuse the next run.
struct NoRunCase {
    const char* name;
    std::vector<std::string> args;
    int code;
};

void PrintTo(const NoRunCase& c, std::ostream* os) { *os << c.name; }

const NoRunCase no_run_cases[] = {
    {"list", {"--list"}, 0},
    {"help", {"--help"}, 0},
    {"bad_option", {"--bogus-option"}, 101},
    {"filter_matching_nothing", {"no_such_test"}, 0},
};

class SoakOutOnlyForARun : public testing::TestWithParam<NoRunCase> {};

TEST_P(SoakOutOnlyForARun, NothingIsMadeWithoutOne) {
    const NoRunCase& c = GetParam();
    const OutDir d;
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_OUT", d.out}}, c.args);
    EXPECT_EQ(r.code(), c.code) << r.out << r.err;
    EXPECT_FALSE(platform::exists(d.out)) << "SOAK_OUT was made without a run";
    expect_nothing_left(r);
}

INSTANTIATE_TEST_SUITE_P(Cases, SoakOutOnlyForARun, testing::ValuesIn(no_run_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Injected faults ----------------------------------------------------------------

// The schedule strikes operations drawn from the seed: with SOAK_SEED=209
// and one in 8, the 3rd send, the 2nd hook check, the listener after 3
// acknowledged sends (a kill) and after 4 (a pause) are among those struck,
// on any machine, however fast its sends and hook checks run.
constexpr const char* fault_seed = "209";
constexpr const char* fault_every = "8";

struct FaultCase {
    const char* name;
    const char* faults;
    std::vector<std::string> kinds;  // each injected at least once
    // SOAK_FAULT_EVERY. Every kind asked for must cut something short, or the
    // run is inconclusive: with every kind in 30 markers the aimed hook
    // kills need dense strikes (pauses, in which a hook check is sure to
    // claim what waits) to meet a claim on a slow, sanitized machine too.
    const char* every = fault_every;
    // SOAK_MESSAGES. The aimed kill of a claiming hook check strikes only
    // once a check claims, which takes a message waiting in a pause; with
    // every kind striking one in 3 operations, most sends of 30 are killed
    // or refused, and on a slow machine (wine) no check may meet one.
    const char* messages = "30";
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const FaultCase fault_cases[] = {
    {"kill_hook", "kill-hook", {"kill-hook"}},
    {"kill_send", "kill-send", {"kill-send"}},
    {"pause_listener", "pause-listener", {"pause-listener"}},
    {"kill_listener", "kill-listener", {"kill-listener"}},
    {"all", "all", {"kill-hook", "kill-send", "pause-listener", "kill-listener"}, "3", "90"},
};

class SoakFaults : public testing::TestWithParam<FaultCase> {};

// The reference tool keeps exactly-once under each fault: a killed process
// takes at most the one message it was writing with it, which the verdict
// excuses; the run passes, its history shows the faults, and a re-check
// agrees.
TEST_P(SoakFaults, TheReferenceToolHoldsAndTheHistoryShowsThem) {
    const FaultCase& c = GetParam();
    const OutDir d;
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", c.messages},
                                                   {"SOAK_SEED", fault_seed},
                                                   {"SOAK_FAULTS", c.faults},
                                                   {"SOAK_FAULT_EVERY", c.every},
                                                   {"SOAK_OUT", d.out}});
    expect_passed(r);
    const std::vector<std::string> events = history_events(d.file("history.jsonl"));
    for (const std::string& kind : c.kinds) EXPECT_GE(count_of(events, "fault-begun " + kind), 1u) << kind;
    EXPECT_GE(count_of(events, "fault-ended"), 1u);
    const RunResult check = run_program(SOAK_PROGRAM, {}, {"--check", d.out});
    EXPECT_EQ(check.code(), 0) << check.out << check.err;
    EXPECT_NE(check.out.find("\nverdict: passed\n"), std::string::npos) << check.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, SoakFaults, testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The faults a seed strikes are the same on every run: the markers of the
// struck sends, and the listener faults (with the lives they struck) after
// as many acknowledged sends as both runs reached. How many sends are
// acknowledged is the tool's business (a send under way at a listener kill
// may be refused), and which hook checks are struck depends also on how many
// run, which the machine's speed decides.
TEST(SoakFaultSchedule, ASeedReplaysTheStruckOperations) {
    struct Run {
        std::vector<std::pair<std::uint64_t, std::string>> struck;  // (acknowledged sends before it; 0: a send), what
        std::uint64_t acknowledged = 0;
    };
    const auto read = [](const std::string& history) {
        Run run;
        const std::regex begun(R"re("event":"fault-begun","fault":[0-9]+,("kind":"(kill-send|kill-listener|pause-listener)","target":[0-9]+[^}]*?)(,"after_acknowledged":([0-9]+))?\})re");
        for (auto it = std::sregex_iterator(history.begin(), history.end(), begun); it != std::sregex_iterator(); ++it)
            run.struck.emplace_back((*it)[4].matched ? std::stoull((*it)[4].str()) : 0, (*it)[1].str());
        const std::string acked = R"("outcome":"acknowledged")";
        for (auto at = history.find(acked); at != std::string::npos; at = history.find(acked, at + 1))
            ++run.acknowledged;
        return run;
    };
    Run runs[2];
    for (Run& run : runs) {
        const OutDir d;
        const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "20"},
                                                       {"SOAK_SEED", fault_seed},
                                                       {"SOAK_FAULTS", "kill-send,pause-listener,kill-listener"},
                                                       {"SOAK_FAULT_EVERY", fault_every},
                                                       {"SOAK_OUT", d.out}});
        expect_passed(r);
        const auto history = platform::read_file(d.file("history.jsonl"));
        ASSERT_TRUE(history) << history.error().describe();
        run = read(history.value());
    }
    const std::uint64_t reached = std::min(runs[0].acknowledged, runs[1].acknowledged);
    std::vector<std::pair<std::uint64_t, std::string>> within[2];
    for (int k = 0; k < 2; ++k) {
        for (const auto& s : runs[k].struck)
            if (s.first <= reached) within[k].push_back(s);
        // Strikes of concurrent sends may begin in either order.
        std::sort(within[k].begin(), within[k].end());
    }
    EXPECT_GE(within[0].size(), 4u) << "send 3 and the listener after 3 and 4 acknowledged, at least";
    EXPECT_EQ(within[0], within[1]);
}

// A tool that forgets its queue when its listener starts again (as one that
// keeps it in the listener's memory would) loses every message that waited
// at the kill. BRELK_TEST_HOLD=all keeps every message queued until the
// listener's last pass, so the three acknowledged before the kill (after 3,
// by the seed, and the only listener fault of 6 sends) are certain to wait:
// one is excused as in flight, the others are lost. The same run against the
// reference tool as it is passes.
struct ForgetCase {
    const char* name;
    const char* tool_fault;
    int code;
};

void PrintTo(const ForgetCase& c, std::ostream* os) { *os << c.name; }

class SoakForgetfulTool : public testing::TestWithParam<ForgetCase> {};

TEST_P(SoakForgetfulTool, LosesWhatWaitedAtTheKillBeyondWhatWasInFlight) {
    const ForgetCase& c = GetParam();
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "6"},
                                                   {"SOAK_SEED", fault_seed},
                                                   {"SOAK_FAULTS", "kill-listener"},
                                                   {"SOAK_FAULT_EVERY", fault_every},
                                                   {"BRELK_FAULT", c.tool_fault},
                                                   {"BRELK_TEST_HOLD", "all"}});
    EXPECT_EQ(r.code(), c.code) << r.out;
    EXPECT_EQ(r.err, "");
    expect_nothing_left(r);
    if (c.code == 0) {
        expect_passed(r);
        return;
    }
    const std::string out = mask(r.out);
    const std::regex lost_line(R"(\n  (SOAK_MARK_209_[0-9]+) lost: send <ms>-<ms> exit 0; never seen; not excused: )"
                               R"(the one kill that could have held it \(fault 1\) is charged with 1 other marker )"
                               R"(already \(SOAK_IN_FLIGHT=1\)(?=\n))");
    std::set<std::string> lost;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), lost_line); it != std::sregex_iterator(); ++it)
        lost.insert((*it)[1].str());
    EXPECT_GE(lost.size(), 2u) << out;
    EXPECT_NE(out.find("\nlost: " + std::to_string(lost.size()) + "\nlost in a crash: 1\n"), std::string::npos)
        << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, SoakForgetfulTool,
                         testing::Values(ForgetCase{"forgets_its_queue", "forget-on-restart", 101},
                                         ForgetCase{"keeps_its_queue", "", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A send that queues its message and then exits 3 by itself has refused
// it, whether or not a kill-send strike came after it had exited: the
// marker that arrives anyway is unexpected, never recovered. (Which strikes
// come in the moment between a send's exit and its run's end is the
// clock's; the rule for them is pinned in soak_send_outcome_test.)
TEST(SoakSendOutcome, ASendThatQueuesAndThenFailsIsRefusedWhateverTheStrike) {
    const OutDir d;
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "20"},
                                                   {"SOAK_SEED", fault_seed},
                                                   {"SOAK_FAULTS", "kill-send"},
                                                   {"SOAK_FAULT_EVERY", "2"},
                                                   {"BRELK_FAULT", "send-queue-fail"},
                                                   {"SOAK_OUT", d.out}});
    EXPECT_EQ(r.code(), 101) << r.out;
    const std::string out = mask(r.out);
    EXPECT_NE(out.find(" refused-arrived: send <ms>-<ms> exit 3; "), std::string::npos) << out;
    const auto history = platform::read_file(d.file("history.jsonl"));
    ASSERT_TRUE(history) << history.error().describe();
    // Every send that exited 3 is refused, struck or not; only a send the
    // kill ended is indeterminate.
    std::size_t exited_3 = 0, struck_after_exit = 0, killed = 0;
    std::istringstream lines(history.value());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"event\":\"send-completed\"") == std::string::npos) continue;
        if (line.find("\"exit_code\":3") != std::string::npos) {
            ++exited_3;
            EXPECT_NE(line.find("\"outcome\":\"refused\""), std::string::npos) << line;
            if (line.find("kill reached it") != std::string::npos) ++struck_after_exit;
        } else {
            // Only a send that the kill ended is not the exit's.
            ++killed;
            EXPECT_NE(line.find("\"outcome\":\"indeterminate\""), std::string::npos) << line;
            EXPECT_NE(line.find("\"killed_by\":"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(exited_3 + killed, 20u);
    // Only a send the kill ended may be recovered: on a slow machine a kill
    // can land after a send queued its message and before it exited.
    std::smatch recovered;
    ASSERT_TRUE(std::regex_search(out, recovered, std::regex("\nrecovered: ([0-9]+)\n"))) << out;
    EXPECT_LE(std::stoul(recovered[1].str()), killed) << out;
    std::cout << "sends that exited 3: " << exited_3 << " (struck once they had exited: " << struck_after_exit
              << "), killed: " << killed << "\n";
    expect_nothing_left(r);
}

// ---- A listener late to publish ------------------------------------------------------

// The moments (ms since the run began) of `event` ("listener-started" or
// "listener-ready") in a history, by life.
std::map<int, double> life_moments(const std::string& history, const std::string& event) {
    std::map<int, double> at;
    const std::regex line("\\{\"t\":([0-9.]+),\"event\":\"" + event + "\",\"life\":([0-9]+)[,}]");
    for (auto it = std::sregex_iterator(history.begin(), history.end(), line); it != std::sregex_iterator(); ++it) {
        at[std::stoi((*it)[2].str())] = std::stod((*it)[1].str());
    }
    return at;
}

// When each life was taken as ready, against its start, under a tool whose
// listener publishes late or rewrites the same info.json on every life:
//   - late-info publishes 1.5 s after the listener's start: the soak waits
//     for it rather than failing at 500 ms, and after a kill it waits for the
//     new listener's file rather than take the session that the killed one
//     left behind;
//   - steady-session writes the very bytes the killed life left: a new life
//     is ready once its file was written anew, not after the whole patience
//     of 10 s (which a wait for different bytes would spend on every kill,
//     holding every other fault up meanwhile).
// The seed brings a kill after the 3rd acknowledged send (the only listener
// fault of 6 sends), so there are two lives.
struct LifeCase {
    const char* name;
    const char* tool_fault;
    double ready_from_ms;   // each life is ready no sooner after its start
    double ready_until_ms;  // ... and sooner than this
};

void PrintTo(const LifeCase& c, std::ostream* os) { *os << c.name; }

class SoakListenerLives : public testing::TestWithParam<LifeCase> {};

TEST_P(SoakListenerLives, EachLifeIsReadyOnceItHasPublishedItsOwnInfo) {
    const LifeCase& c = GetParam();
    const OutDir d;
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "6"},
                                                   {"SOAK_SEED", fault_seed},
                                                   {"SOAK_FAULTS", "kill-listener"},
                                                   {"SOAK_FAULT_EVERY", fault_every},
                                                   {"BRELK_FAULT", c.tool_fault},
                                                   {"SOAK_OUT", d.out}});
    expect_passed(r);
    const auto history = platform::read_file(d.file("history.jsonl"));
    ASSERT_TRUE(history) << history.error().describe();
    const std::map<int, double> started = life_moments(history.value(), "listener-started");
    const std::map<int, double> ready = life_moments(history.value(), "listener-ready");
    EXPECT_GE(started.size(), 2u) << history.value();
    EXPECT_EQ(ready.size(), started.size()) << history.value();
    for (const auto& [life, at] : ready) {
        ASSERT_TRUE(started.contains(life)) << life;
        EXPECT_GE(at - started.at(life), c.ready_from_ms) << "life " << life << " was taken as ready before it published";
        EXPECT_LT(at - started.at(life), c.ready_until_ms) << "life " << life << " waited out the patience";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SoakListenerLives,
                         testing::Values(LifeCase{"late_info", "late-info", 1500, 1e9},
                                         LifeCase{"same_info_rewritten", "steady-session", 500, 10000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fault injector says when it was held up: a new life that publishes
// 2.5 s after its start keeps it waiting some 2 s beyond the 500 ms, which
// the history records and the figures show.
TEST(SoakListener, AnInjectorHeldUpOverASecondSaysSo) {
    const OutDir d;
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "6"},
                                                   {"SOAK_SEED", fault_seed},
                                                   {"SOAK_FAULTS", "kill-listener"},
                                                   {"SOAK_FAULT_EVERY", fault_every},
                                                   {"BRELK_FAULT", "late-info"},
                                                   {"BRELK_LATE_INFO_MS", "2500"},
                                                   {"SOAK_OUT", d.out}});
    expect_passed(r);
    EXPECT_EQ(count_of(history_events(d.file("history.jsonl")), "fault-waited"), 1u);
    const RunResult check = run_program(SOAK_PROGRAM, {}, {"--check", d.out});
    EXPECT_EQ(check.code(), 0) << check.out << check.err;
    const std::regex held(R"(\nfault injector held up over 1 s: 1 time, longest [0-9]+ ms \(fault 1, waiting for )"
                          R"(listener life 2 to publish info.json\); the listener's next faults waited meanwhile\n)");
    EXPECT_TRUE(std::regex_search(check.out, held)) << check.out;
}

// A listener that never publishes fails the soak as it fails the main
// program, once the wait for it is over (or at once when the listener has
// ended), with what the listener said on its error output.
struct UnpublishedCase {
    const char* name;
    const char* fault;
    const char* message;  // what follows the error of the missing file
};

const UnpublishedCase unpublished_cases[] = {
    {"runs_on_silent", "no-info", "\nnote: "},
    {"ends_saying_why", "info-no-space",
     "; the listener's stderr: \"brelk: cannot write info.json: No space left on device (simulated: "
     "BRELK_FAULT=info-no-space)\\n\"\nnote: "},
};

class SoakUnpublished : public testing::TestWithParam<UnpublishedCase> {};

TEST_P(SoakUnpublished, AListenerThatNeverPublishesFailsTheRun) {
    const UnpublishedCase& c = GetParam();
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "10"},
                                                   {"SOAK_SEED", "1"},
                                                   {"BRELK_FAULT", c.fault}});
    EXPECT_EQ(r.code(), 101);
    EXPECT_EQ(r.err, "");
    const std::string out = mask(r.out);
    const std::string lead = "panicked at " + source() + ":<line>:<col>:\ninfo.json missing: NotFound: ";
    const auto at = out.find(lead);
    ASSERT_NE(at, std::string::npos) << r.out;
    const auto error_end = out.find_first_of(";\n", at + lead.size());
    EXPECT_EQ(out.substr(error_end, std::string_view(c.message).size()), c.message) << r.out;
    expect_nothing_left(r);
}

INSTANTIATE_TEST_SUITE_P(Cases, SoakUnpublished, testing::ValuesIn(unpublished_cases),
                         [](const testing::TestParamInfo<UnpublishedCase>& i) { return std::string(i.param.name); });

// A rare fault of the tool is still caught with faults injected. Only a
// fault that cannot change how a struck marker ends is injected: a killed
// send (indeterminate) or a dead listener (refused) could spare it, and a
// kill after its send started would excuse it as in flight.
TEST(SoakFaultsAndRareFaults, DroppedMarkersAreStillExactlyTheStruckOnes) {
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "40"},
                                                   {"SOAK_SEED", "1"},
                                                   {"SOAK_FAULTS", "pause-listener"},
                                                   {"SOAK_FAULT_EVERY", fault_every},
                                                   {"BRELK_FAULT", "rare-drop"},
                                                   {"BRELK_FAULT_SEED", "7"},
                                                   {"SOAK_BODY", "short"}});
    EXPECT_EQ(r.code(), 101);
    EXPECT_EQ(r.err, "");
    const std::string out = mask(r.out);
    const std::regex anomaly(R"(\n  (SOAK_MARK_1_[0-9]+) lost: )");
    std::vector<std::string> lost;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), anomaly); it != std::sregex_iterator(); ++it) {
        lost.push_back((*it)[1].str());
    }
    EXPECT_EQ(lost, (std::vector<std::string>{"SOAK_MARK_1_08", "SOAK_MARK_1_25"})) << out;
    EXPECT_NE(out.find("\nduplicated: 0\nunexpected: 0\n"), std::string::npos) << out;
    expect_nothing_left(r);
}

TEST(SoakFaultsAndRareFaults, DuplicatedMarkersAreStillExactlyTheStruckOnes) {
    const RunResult r = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", "40"},
                                                   {"SOAK_SEED", "1"},
                                                   {"SOAK_FAULTS", "pause-listener"},
                                                   {"SOAK_FAULT_EVERY", fault_every},
                                                   {"BRELK_FAULT", "rare-duplicate"},
                                                   {"BRELK_FAULT_SEED", "3"},
                                                   {"SOAK_BODY", "short"},
                                                   {"BRELK_FAULT_ONE_IN", "10"},
                                                   {"BRELK_TEST_HOLD", "struck"}});
    EXPECT_EQ(r.code(), 101);
    EXPECT_EQ(r.err, "");
    const std::string out = mask(r.out);
    const std::regex anomaly(R"(\n  (SOAK_MARK_1_[0-9]+) duplicated )");
    std::vector<std::string> duplicated;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), anomaly); it != std::sregex_iterator(); ++it) {
        duplicated.push_back((*it)[1].str());
    }
    EXPECT_EQ(duplicated, (std::vector<std::string>{"SOAK_MARK_1_05", "SOAK_MARK_1_12", "SOAK_MARK_1_14",
                                                    "SOAK_MARK_1_23", "SOAK_MARK_1_34"}))
        << out;
    EXPECT_NE(out.find("\nlost: 0\nlost in a crash: 0\nduplicated: 5\nunexpected: 0\n"), std::string::npos) << out;
    expect_nothing_left(r);
}

#ifndef _WIN32
// An interrupt (Ctrl+C, Ctrl+\, a hang-up, a CI job's SIGTERM, sent to the
// program's process group as a terminal sends it) in the middle of a soak
// with every fault injected: the program ends by the signal, leaves nothing
// behind, and says in one line on standard error how far the run got and
// what was kept; no thread reports the runs that the interrupt ended. The
// signal goes out once the run is under way, a handshake and not a sleep: a
// send ended in the kept history, or, without one, the listener published
// its session in the run's home and a message was claimed for delivery.
struct SoakInterrupt {
    const char* name;
    int signal;
    bool keep;     // SOAK_OUT is set
    bool capture;  // else --nocapture
};

void PrintTo(const SoakInterrupt& c, std::ostream* os) { *os << c.name; }

constexpr SoakInterrupt soak_interrupts[] = {
    {"sigint_kept", SIGINT, true, true},
    {"sigint_kept_nocapture", SIGINT, true, false},
    {"sigint", SIGINT, false, true},
    {"sigint_nocapture", SIGINT, false, false},
    {"sigterm_kept", SIGTERM, true, true},
    {"sigterm_kept_nocapture", SIGTERM, true, false},
    {"sigterm", SIGTERM, false, true},
    {"sigterm_nocapture", SIGTERM, false, false},
    {"sighup_kept", SIGHUP, true, true},
    {"sighup_kept_nocapture", SIGHUP, true, false},
    {"sighup", SIGHUP, false, true},
    {"sighup_nocapture", SIGHUP, false, false},
    {"sigquit_kept", SIGQUIT, true, true},
    {"sigquit_kept_nocapture", SIGQUIT, true, false},
    {"sigquit", SIGQUIT, false, true},
    {"sigquit_nocapture", SIGQUIT, false, false},
};

// Whether a home in `tmp` holds a listener's published session and a
// message the reference listener or a hook check has claimed.
bool delivery_under_way(const std::string& tmp) {
    auto homes = platform::directory_entries(tmp);
    if (!homes) return false;
    for (const std::string& home : homes.value()) {
        const std::string listeners = platform::join_path(platform::join_path(platform::join_path(tmp, home), ".kvo"),
                                                          "brelkery");
        auto names = platform::directory_entries(listeners);
        if (!names) continue;
        for (const std::string& name : names.value()) {
            const std::string listener = platform::join_path(listeners, name);
            auto claims = platform::directory_entries(platform::join_path(listener, "claims"));
            if (platform::exists(platform::join_path(listener, "info.json")) && claims && !claims.value().empty()) {
                return true;
            }
        }
    }
    return false;
}

// `s` with the characters a regular expression reads as its own escaped.
std::string literal(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

class SoakInterruptTest : public testing::TestWithParam<SoakInterrupt> {};

TEST_P(SoakInterruptTest, EndsByTheSignalWithOneNoteOnWhatWasKept) {
    const SoakInterrupt& c = GetParam();
    const OutDir d;
    const std::string tmp = platform::join_path(d.base, "tmp");
    ASSERT_TRUE(platform::create_dirs(tmp));
    const std::string program = native(SOAK_PROGRAM);
    platform::Command cmd;
    cmd.program = program;
    if (!c.capture) cmd.args = {"--nocapture"};
    cmd.env = {{"TMPDIR", tmp},          {"TMP", tmp},           {"TEMP", tmp},
               {"BRELK_FAULT", ""},      {"BRELK_TEST_HOLD", ""}, {"TEST_NOCAPTURE", "0"},
               {"TEST_BACKTRACE", "0"},  {"SOAK_MESSAGES", "100000"}, {"SOAK_SEED", "209"},
               {"SOAK_FAULTS", "all"},   {"SOAK_FAULT_EVERY", "8"}};
    if (c.keep) cmd.env.emplace_back("SOAK_OUT", d.out);
    cmd.in = platform::Stdio::null;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    cmd.new_group = true;  // a group of its own, as a shell gives a job
    auto child = spawn_without_core(cmd);  // a SIGQUIT leaves no core file
    ASSERT_TRUE(child) << child.error().describe();

    // Only a hung run comes near the guard; the moment itself is a file.
    const auto under_way = [&] {
        if (!c.keep) return delivery_under_way(tmp);
        auto text = platform::read_file(d.file("history.jsonl"));
        return text && text.value().find("\"send-completed\"") != std::string::npos;
    };
    const auto guard = platform::monotonic_now() + std::chrono::seconds(120);
    while (!under_way() && platform::monotonic_now() < guard) {
        auto ended = child.value().try_wait();
        if (!ended || ended.value()) break;
        platform::sleep_for(std::chrono::milliseconds(2));
    }
    const bool reached = under_way();
    ASSERT_EQ(::kill(-static_cast<pid_t>(child.value().id()), reached ? c.signal : SIGKILL), 0);
    auto run = selftest::finish_child(child.value(), std::chrono::seconds(60));
    ASSERT_TRUE(run) << run.error().describe();
    ASSERT_TRUE(reached) << "the run never got under way: " << run.value().out << run.value().err;

    EXPECT_EQ(run.value().status.signal, c.signal) << run.value().status.describe();
    const std::string signal = std::string("SIG") + ::sigabbrev_np(c.signal);
    const std::string history = d.file("history.jsonl");
    std::smatch note;
    const std::regex note_line(
        "note: interrupted by " + signal +
        "; so far ([0-9]+) of 100000 sends invoked, ([0-9]+) acknowledged, ([0-9]+) faults? injected; " +
        (c.keep ? "the history so far is kept in " + literal(history) + " \\(re-check it with: " + literal(program) +
                      " --check " + literal(d.out) + "\\)\n"
                : "no history was kept \\(SOAK_OUT=DIR keeps it, to re-check with: " + literal(program) +
                      " --check DIR\\)\n"));
    // The note and nothing else: no thread's report of a run that the
    // interrupt ended.
    const std::string& err = run.value().err;
    ASSERT_TRUE(std::regex_match(err, note, note_line)) << err;
    // Standard output as far as the run got: the runner's first line and,
    // uncaptured, the soak's header.
    const std::regex out_text(c.capture ? std::string("\nrunning 1 test\n")
                                        : "\nrunning 1 test\nSOAK_SEED=209\nsettings: [^\n]*\n" +
                                              (c.keep ? "history: " + literal(history) + "\n" : std::string()));
    EXPECT_TRUE(std::regex_match(run.value().out, out_text)) << run.value().out;
    EXPECT_EQ(entries(tmp), std::vector<std::string>{}) << "the home was not removed";
    if (const auto left = processes_mentioning(tmp)) {
        EXPECT_EQ(*left, 0) << "a tool process outlived the run";
    }
    if (!c.keep) {
        EXPECT_FALSE(platform::exists(d.out));
        return;
    }
    // The kept history ends with a whole line, and a re-check of it gives
    // the figures the note gave.
    const auto kept = platform::read_file(history);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept.value().ends_with("\n"));
    const RunResult check = run_program(SOAK_PROGRAM, {}, {"--check", d.out});
    EXPECT_TRUE(check.code() == 0 || check.code() == 101) << check.ended;
    EXPECT_EQ(check.out.rfind("SOAK_SEED=209\nsettings: 100000 messages, 4 senders, 2 hook checkers, faults ", 0), 0u)
        << check.out;
    EXPECT_NE(check.out.find("\ntally: sent " + note[1].str() + ", acknowledged " + note[2].str() + ", "),
              std::string::npos)
        << err << check.out;
    EXPECT_EQ(check.err,
              "note: the run did not reach its end (it was interrupted or killed); a send still running then counts "
              "as indeterminate, and a marker acknowledged but not seen yet as lost, although it might have arrived "
              "had the run gone on\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, SoakInterruptTest, testing::ValuesIn(soak_interrupts),
                         [](const testing::TestParamInfo<SoakInterrupt>& info) { return std::string(info.param.name); });
#endif

}  // namespace
