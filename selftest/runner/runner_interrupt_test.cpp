// An interrupt in the middle of a run: after the program's clean-up and
// before it ends by the signal, the report says how far the run got. The
// demo program runs `first` (passes), then `second_waits` (interrupted
// while it runs), and never reaches `third_never_runs`; the signal goes out
// once `second_waits` says that it runs, a handshake and not a sleep.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "selftest/support/test_support.hpp"
#include "selftest/support/xml_check.hpp"

namespace {

struct InterruptedRun {
    platform::ExitStatus status;
    std::string out, err;
    std::string junit;  // the --junit file
};

class RunnerInterrupt : public testing::Test {
protected:
    void SetUp() override {
        auto made = platform::create_temp_dir("runner_interrupt_");
        ASSERT_TRUE(made) << made.error().describe();
        dir_ = made.value();
    }
    void TearDown() override {
        if (!dir_.empty()) platform::remove_all(dir_);
    }

    InterruptedRun run(const char* format, int signal, bool capture = true, bool fail_before = false) {
        InterruptedRun r;
        const std::string announce = platform::join_path(dir_, "announced");
        const std::string junit = platform::join_path(dir_, "report.xml");
        platform::Command cmd;
        cmd.program = DEMO_RUNNER_INTERRUPTED_EXE;
        cmd.args = {"--test-threads", "1", "--format", format, "--junit", junit};
        cmd.env = {{"TEST_NOCAPTURE", capture ? "0" : "1"},
                   {"TEST_BACKTRACE", "0"},
                   {"DEMO_ANNOUNCE", announce},
                   {"DEMO_FAIL_BEFORE", fail_before ? "1" : "0"}};
        cmd.in = platform::Stdio::null;
        cmd.out = platform::Stdio::pipe;
        cmd.err = platform::Stdio::pipe;
        auto child = platform::Child::spawn(cmd);
        EXPECT_TRUE(child) << child.error().describe();
        if (!child) return r;
        const auto guard = platform::monotonic_now() + std::chrono::seconds(60);
        while (!platform::exists(announce) && platform::monotonic_now() < guard) {
            platform::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(platform::exists(announce)) << "the test `second_waits` never ran";
        EXPECT_EQ(::kill(static_cast<pid_t>(child.value().id()), signal), 0);
        auto finished = selftest::finish_child(child.value(), std::chrono::seconds(60));
        EXPECT_TRUE(finished) << finished.error().describe();
        if (!finished) return r;
        r.status = finished.value().status;
        r.out = finished.value().out;
        r.err = finished.value().err;
        if (auto written = platform::read_file(junit)) r.junit = written.value();
        return r;
    }

    std::string dir_;
};

// The JUnit document: `first` as it passed, `second_waits` as an error
// naming the signal, `third_never_runs` as not run; the counts to match.
void expect_junit(const std::string& document, const std::string& signal) {
    xml_check::Parser parser(document);
    const auto root = parser.parse();
    ASSERT_TRUE(root) << parser.error() << "\n" << document;
    const auto suite = root->all("testsuite");
    ASSERT_EQ(suite.size(), 1u);
    EXPECT_EQ(suite[0]->attr("tests"), "3");
    EXPECT_EQ(suite[0]->attr("failures"), "0");
    EXPECT_EQ(suite[0]->attr("errors"), "1");
    EXPECT_EQ(suite[0]->attr("skipped"), "1");
    const auto cases = root->all("testcase");
    ASSERT_EQ(cases.size(), 3u) << document;
    EXPECT_EQ(cases[0]->attr("name"), "first");
    EXPECT_TRUE(cases[0]->children.empty()) << document;
    EXPECT_EQ(cases[1]->attr("name"), "second_waits");
    ASSERT_EQ(cases[1]->all("error").size(), 1u) << document;
    EXPECT_EQ(cases[1]->all("error")[0]->attr("message"), "interrupted by " + signal + " while it ran");
    EXPECT_EQ(cases[2]->attr("name"), "third_never_runs");
    ASSERT_EQ(cases[2]->all("skipped").size(), 1u) << document;
    EXPECT_EQ(cases[2]->all("skipped")[0]->attr("message"), "not run: the run was interrupted by " + signal);
}

struct SignalCase {
    const char* name;
    int signal;
    const char* format;
    bool capture = true;
    bool fail_before = false;  // `second_waits` fails on a thread before the interrupt
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

// The failure report raised before the interrupt, its thread id masked.
std::string masked_err(const std::string& err) {
    static const std::regex id(R"(thread '<unnamed>' \([0-9]+\) panicked at [^\n]*:[0-9]+:[0-9]+:)");
    return std::regex_replace(err, id, "thread '<unnamed>' (<id>) panicked at <position>:");
}

constexpr const char* fault_report =
    "\nthread '<unnamed>' (<id>) panicked at <position>:\na fault before the interrupt\n"
    "note: run with `TEST_BACKTRACE=1` environment variable to display a backtrace\n";

class RunnerInterruptSignal : public RunnerInterrupt, public testing::WithParamInterface<SignalCase> {};

TEST_P(RunnerInterruptSignal, ReportsHowFarTheRunGotAndEndsByTheSignal) {
    const SignalCase& c = GetParam();
    const InterruptedRun r = run(c.format, c.signal, c.capture, c.fail_before);
    EXPECT_EQ(r.status.signal, c.signal) << r.status.describe();
    // The failures that the interrupt caused in `second_waits` and its
    // thread are not reported; the one raised before it is, once: as it
    // was raised when uncaptured, else with the test's captured output
    // after the report.
    const std::string printed = c.fail_before ? "second_waits: looked at the tool\n" : "";
    if (!c.fail_before) {
        EXPECT_EQ(r.err, "");
    } else if (c.capture) {
        EXPECT_EQ(masked_err(r.err), "\n---- second_waits stdout ----\n" + printed + fault_report + "\n");
    } else {
        EXPECT_EQ(masked_err(r.err), fault_report);
    }
    const std::string signal = std::string("SIG") + ::sigabbrev_np(c.signal);
    const std::string format = c.format;
    if (format == "pretty") {
        // The console report stops where the run stopped; the failure that
        // the interrupt caused in `second_waits` is not a verdict.
        EXPECT_EQ(r.out, "\nrunning 3 tests\ntest first ... ok\ntest second_waits ... " +
                             (c.capture ? std::string() : printed));
    } else if (format == "json") {
        const std::regex exec_time(R"("exec_time":[0-9.e+-]+)");
        EXPECT_EQ(std::regex_replace(r.out, exec_time, R"("exec_time":<s>)"),
                  std::string(R"({"type":"suite","event":"started","test_count":3})") + "\n" +
                      R"({"type":"test","event":"started","name":"first"})" + "\n" +
                      R"({"type":"test","name":"first","event":"ok","exec_time":<s>})" + "\n" +
                      R"({"type":"test","event":"started","name":"second_waits"})" + "\n" +
                      (c.capture ? std::string() : printed) +
                      R"({"type":"suite","event":"interrupted","signal":")" + signal +
                      R"(","passed":1,"failed":0,"ignored":0,"running":["second_waits"],"not_run":1,"measured":0,)" +
                      R"("filtered_out":0,"exec_time":<s>})" + "\n");
    } else {
        expect_junit(r.out, signal);
        EXPECT_EQ(r.out, r.junit);
    }
    expect_junit(r.junit, signal);
    EXPECT_EQ(platform::directory_entries(dir_).value().size(), 2u) << "the announcement and the report only";
}

INSTANTIATE_TEST_SUITE_P(Signals, RunnerInterruptSignal,
                         testing::Values(SignalCase{"SIGINT", SIGINT, "pretty"}, SignalCase{"SIGTERM", SIGTERM, "json"},
                                         SignalCase{"SIGHUP", SIGHUP, "junit"},
                                         SignalCase{"SIGINT_nocapture", SIGINT, "pretty", false},
                                         SignalCase{"SIGTERM_fault_before", SIGTERM, "pretty", true, true},
                                         SignalCase{"SIGHUP_fault_before_nocapture", SIGHUP, "json", false, true}),
                         [](const testing::TestParamInfo<SignalCase>& i) { return std::string(i.param.name); });

}  // namespace
