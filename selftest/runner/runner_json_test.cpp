// The JSON report: every line of standard output is one JSON object, read
// back here, and together they tell the run's events in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "selftest/runner/runner_golden_support.hpp"

namespace {

using Json = nlohmann::json;

// Every line parsed; a line that is not one JSON object fails the test.
std::vector<Json> events_of(const std::string& out) {
    std::vector<Json> events;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "the last line has no line feed";
        if (end == std::string::npos) break;
        const std::string line = out.substr(start, end - start);
        Json event = Json::parse(line, nullptr, false);
        EXPECT_TRUE(event.is_object()) << line;
        events.push_back(std::move(event));
        start = end + 1;
    }
    return events;
}

// An event without its times (they vary), for comparison whole.
Json timeless(Json event) {
    if (event.contains("exec_time")) {
        EXPECT_TRUE(event["exec_time"].is_number()) << event;
        EXPECT_GE(event["exec_time"].get<double>(), 0.0);
        event.erase("exec_time");
    }
    if (event.contains("stdout")) event["stdout"] = golden::mask(event["stdout"].get<std::string>());
    return event;
}

const std::string demo_source = platform::join_path("selftest", platform::join_path("runner", "demo_runner.cpp"));

TEST(RunnerJson, OneObjectALineForEachEventOfTheRun) {
    const golden::Run r =
        golden::run(DEMO_RUNNER_EXE, {"--format", "json", "--test-threads", "1", "--exact", "passes",
                                      "prints_and_fails", "ignored_with_reason"});
    EXPECT_EQ(r.code(), 101);
    EXPECT_EQ(r.err, "");
    const std::vector<Json> events = events_of(r.out);
    std::vector<Json> seen;
    for (const auto& e : events) seen.push_back(timeless(e));

    const std::vector<Json> expected{
        {{"type", "suite"}, {"event", "started"}, {"test_count", 3}},
        {{"type", "test"}, {"event", "started"}, {"name", "ignored_with_reason"}},
        {{"type", "test"}, {"name", "ignored_with_reason"}, {"event", "ignored"}, {"message", "needs a network"}},
        {{"type", "test"}, {"event", "started"}, {"name", "passes"}},
        {{"type", "test"}, {"name", "passes"}, {"event", "ok"}},
        {{"type", "test"}, {"event", "started"}, {"name", "prints_and_fails"}},
        {{"type", "test"},
         {"name", "prints_and_fails"},
         {"event", "failed"},
         {"stdout", "bad byte \xEF\xBF\xBD here\nthen stderr\n\nthread 'prints_and_fails' (<id>) panicked at " +
                        demo_source + ":<l>:<c>:\nfailed after printing\n"
                        "note: run with `TEST_BACKTRACE=1` environment variable to display a backtrace\n"},
         {"message", "failed after printing"}},
        {{"type", "suite"},
         {"event", "failed"},
         {"passed", 1},
         {"failed", 1},
         {"ignored", 1},
         {"measured", 0},
         {"filtered_out", 15}},
    };
    ASSERT_EQ(seen.size(), expected.size()) << r.out;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << "line " << i + 1;
    // Outcomes and the suite's end carry their times.
    EXPECT_TRUE(events[4].contains("exec_time"));
    EXPECT_TRUE(events[6].contains("exec_time"));
    EXPECT_TRUE(events[7].contains("exec_time"));
    // "type" and "event" lead each line, as readers that look at the start expect.
    EXPECT_EQ(r.out.rfind("{\"type\":\"suite\",\"event\":\"started\"", 0), 0u);
}

// With several tests at once every start comes before its outcome, the
// output of a passing test is there only with --show-output, and a passing
// run's suite line says "ok".
TEST(RunnerJson, ShowOutputAndParallelStarts) {
    for (const bool show : {false, true}) {
        std::vector<std::string> args{"--format", "json", "--test-threads", "2", "--exact", "prints_and_passes",
                                      "passes", "thread_prints_test_passes"};
        if (show) args.push_back("--show-output");
        const golden::Run r = golden::run(DEMO_RUNNER_EXE, args);
        EXPECT_EQ(r.code(), 0) << r.out << r.err;
        const std::vector<Json> events = events_of(r.out);
        ASSERT_EQ(events.size(), 8u) << r.out;
        std::vector<std::string> started;
        for (const auto& e : events) {
            if (e.value("type", "") != "test") continue;
            const std::string name = e.value("name", "");
            if (e.value("event", "") == "started") {
                started.push_back(name);
                continue;
            }
            EXPECT_EQ(e.value("event", ""), "ok");
            EXPECT_NE(std::find(started.begin(), started.end(), name), started.end()) << name << " ended unstarted";
            if (name == "prints_and_passes" && show) {
                EXPECT_EQ(e.value("stdout", ""), "to stdout\nto stderr\n");
            }
            if (name == "passes" || !show) {
                EXPECT_FALSE(e.contains("stdout")) << e;
            }
        }
        EXPECT_EQ(started.size(), 3u);
        EXPECT_EQ(timeless(events.back()), Json({{"type", "suite"},
                                                 {"event", "ok"},
                                                 {"passed", 3},
                                                 {"failed", 0},
                                                 {"ignored", 0},
                                                 {"measured", 0},
                                                 {"filtered_out", 15}}));
    }
}

// --list --format json: one "discovered" event a selected test, in name
// order, with its ignore mark (and reason) and source position, then the
// suite's with the count; nothing runs.
TEST(RunnerJson, ListingIsOneDiscoveredEventATest) {
    const auto test = [](const char* name, bool ignored, int line, const char* reason = nullptr) {
        Json e{{"type", "test"}, {"event", "discovered"}, {"name", name}, {"ignored", ignored}};
        if (reason != nullptr) e["message"] = reason;
        e["file"] = demo_source;
        e["line"] = line;
        return e;
    };
    const auto suite = [](int count, int filtered_out) {
        return Json{{"type", "suite"}, {"event", "discovered"}, {"test_count", count}, {"filtered_out", filtered_out}};
    };
    const struct {
        std::vector<std::string> args;
        std::vector<Json> expected;
    } cases[] = {
        {{"prints_and_", "ignored_"},
         {test("ignored_with_reason", true, 67, "needs a network"), test("ignored_without_reason", true, 68),
          test("prints_and_fails", false, 50), test("prints_and_passes", false, 45), suite(4, 14)}},
        {{"--ignored", "--exact", "ignored_without_reason"}, {test("ignored_without_reason", true, 68), suite(1, 17)}},
        {{"no_such_test"}, {suite(0, 18)}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--list", "--format", "json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const golden::Run r = golden::run(DEMO_RUNNER_EXE, args);
        EXPECT_EQ(r.code(), 0) << c.args.front();
        EXPECT_EQ(r.err, "") << c.args.front();
        EXPECT_EQ(events_of(r.out), c.expected) << r.out;
        // "type" and "event" lead each line here too.
        EXPECT_TRUE(std::regex_match(r.out, std::regex(R"re((\{"type":"(test|suite)","event":"discovered",[^\n]*\n)+)re")))
            << r.out;
    }
}

}  // namespace
