// Runs the built program against the reference tool with each fault switched
// on and compares its whole report and exit status. Only the parts that vary
// from run to run are masked: thread ids, line:column, seconds, and the
// generated listener name and token.
#include <gtest/gtest.h>

#include <filesystem>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "scenario_support.hpp"

namespace fs = std::filesystem;

namespace {

std::string mask(std::string s) {
    static const std::pair<std::regex, const char*> masks[] = {
        {std::regex(R"(' \([0-9]+\) panicked at (.*):[0-9]+:[0-9]+:)"), "' (<id>) panicked at $1:<line>:<col>:"},
        {std::regex(R"(finished in [0-9]+\.[0-9]{2}s)"), "finished in <secs>s"},
        {std::regex(R"(RACE_TOKEN_body_[0-9]+_[0-9]+)"), "<token>"},
        {std::regex(R"(stream_hook_race_[0-9]+_[0-9]+)"), "<name>"},
    };
    for (const auto& [re, with] : masks) s = std::regex_replace(s, re, with);
    return s;
}

const std::string test_name = "stream_and_hook_check_deliver_exactly_once";

std::string source(const char* file) {
    std::string path = std::string("tests/") + file;
    for (char& c : path) {
        if (c == '/') c = platform::path_separator;
    }
    return path;
}

std::string passing_report() {
    return "\nrunning 1 test\ntest " + test_name +
           " ... ok\n\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
           "finished in <secs>s\n\n";
}

std::string failing_report(const char* file, const std::string& message) {
    return "\nrunning 1 test\ntest " + test_name + " ... FAILED\n\nfailures:\n\n---- " + test_name +
           " stdout ----\n\nthread '" + test_name + "' (<id>) panicked at " + source(file) +
           ":<line>:<col>:\n" + message +
           "\nnote: run with `TEST_BACKTRACE=1` environment variable to display a backtrace\n"
           "\n\nfailures:\n    " +
           test_name +
           "\n\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
           "finished in <secs>s\n\n";
}

std::string verdict(int stream_count, int hook_count, const std::string& stream_quoted,
                    const std::string& hook_quoted) {
    return "assertion `left == right` failed: exactly-once invariant violated: stream_count=" +
           std::to_string(stream_count) + " hook_count=" + std::to_string(hook_count) +
           " (expected total=1)\nstream stdout: " + stream_quoted + "\nhook stdout: " + hook_quoted +
           "\n  left: " + std::to_string(stream_count + hook_count) + "\n right: 1";
}

const char* main_file = "stream_hook_race.cpp";
const char* support_file = "stream_hook_race_support.cpp";

enum class Program {
    reference,     // the program against the reference tool
    missing_tool,  // built with a tool path that names nothing
    misbehaving,   // against the misbehaving stand-in (POSIX)
    closed_stdout, // against the reference tool, its standard output a closed pipe
};

struct Scenario {
    const char* name;
    const char* faults;  // BRELK_FAULT, or MISBEHAVE for the misbehaving stand-in
    Program program;
    int exit_code;
    std::string expected_stdout;
    std::string expected_stderr = {};
    std::vector<std::string> args = {};
};

std::vector<Scenario> scenarios() {
    const std::string not_found = platform::Error::os(2).describe();
    return {
        {"healthy", "", Program::reference, 0, passing_report()},
        {"duplicate", "duplicate", Program::reference, 101,
         failing_report(main_file, verdict(1, 1, R"("<token>\n")", R"("<token>\n")"))},
        {"drop", "drop", Program::reference, 101, failing_report(main_file, verdict(0, 0, R"("")", R"("")"))},
        {"stream_twice", "stream-twice", Program::reference, 101,
         failing_report(main_file, verdict(2, 0, R"("<token>\n<token>\n")", R"("")"))},
        {"no_info", "no-info", Program::reference, 101, failing_report(main_file, "info.json missing: " + not_found)},
        {"late_info", "late-info", Program::reference, 101, failing_report(main_file, "info.json missing: " + not_found)},
        {"bad_info", "bad-info", Program::reference, 101, failing_report(main_file,
                        "info.json parse: InvalidData: [json.exception.parse_error.101] parse error at line 1, "
                        "column 1: syntax error while parsing value - invalid literal; last read: 's'")},
        {"sid_number", "sid-number", Program::reference, 101, failing_report(main_file, "session_id field missing")},
        {"sid_missing", "sid-missing", Program::reference, 101, failing_report(main_file, "session_id field missing")},
        {"send_fail", "send-fail", Program::reference, 101,
         failing_report(main_file,
                        "assertion `left == right` failed: send must exit 0; stderr: brelk: send: the message to "
                        "'<name>' was not queued\nbrelk: send: simulated failure (BRELK_FAULT=send-fail)\n\n"
                        "  left: 3\n right: 0")},
        {"hook_fail", "hook-fail", Program::reference, 101,
         failing_report(main_file,
                        "assertion `left == right` failed: hook-check must always exit 0\n  left: 1\n right: 0")},
        {"ignore_stop", "ignore-stop", Program::reference, 0, passing_report()},
        {"crlf", "crlf", Program::reference, 0, passing_report()},
        {"noisy", "noisy,stream-twice", Program::reference, 101, failing_report(
             main_file,
             verdict(2, 0,
                     R"("noise:\tcolumns\t\"double\" 'single' back\\slash\nnoise: \u{1b}[1mescape\u{1b}[0m )"
                     R"(bell\u{7} del\u{7f}\nnoise: combining e\u{301} a\u{308} zero-width\u{200b}\n<token>\n)"
                     R"(<token>\nnoise: invalid )"
                     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                     R"( bytes\n")",
                     R"("")"))},
        {"stderr_flood", "stderr-flood", Program::reference, 0, passing_report()},
        {"grandchild", "grandchild", Program::reference, 0, passing_report()},
        {"missing_tool", "", Program::missing_tool, 101, failing_report(support_file, "spawn failed: " + not_found)},
#ifndef _WIN32
        // The report cannot be written: the runner says why and ends the run.
        {"report_into_closed_pipe", "", Program::closed_stdout, 101, "",
         "error: " + platform::Error::os(EPIPE).describe() + "\n"},
        {"listing_into_closed_pipe", "", Program::closed_stdout, 101, "",
         "error: io error when listing tests: " + platform::Error::os(EPIPE).describe() + "\n", {"--list"}},
        // A helper in a new session keeps the listener's output open: the run
        // still ends, and the helper with it.
        {"session_helper", "session-helper", Program::misbehaving, 0, passing_report()},
        {"fifo_info", "fifo-info", Program::misbehaving, 101,
         failing_report(main_file, "info.json missing: " + platform::not_a_regular_file().describe())},
        // A banner that is not UTF-8 must not stop the stream being read.
        {"latin1_banner", "latin1-banner", Program::misbehaving, 0, passing_report()},
        // A link out of the home is removed with the home, never followed.
        {"link_out", "link-out", Program::misbehaving, 0, passing_report()},
#endif
    };
}

class ScenarioTest : public testing::TestWithParam<Scenario> {};

TEST_P(ScenarioTest, ReportsAndExitStatus) {
    const Scenario& s = GetParam();
    auto base = platform::create_temp_dir("scenario_");
    ASSERT_TRUE(base.ok()) << base.error().describe();
    const std::string tmp = platform::join_path(base.value(), "tmp");
    const std::string user_home = platform::join_path(base.value(), "home");
    ASSERT_TRUE(platform::create_dirs(tmp).ok());
    ASSERT_TRUE(platform::create_dirs(user_home).ok());

    // Something outside the home that a link from inside points at.
    const std::string outside = platform::join_path(base.value(), "outside");
    const std::string outside_file = platform::join_path(outside, "keep.txt");
    ASSERT_TRUE(platform::create_dirs(outside).ok());
    ASSERT_TRUE(platform::write_file(outside_file, "keep").ok());

    platform::Command cmd;
    switch (s.program) {
        case Program::reference: cmd.program = native(RACE_PROGRAM); break;
        case Program::closed_stdout:
#ifdef CLOSED_STDOUT
            cmd.program = CLOSED_STDOUT;
            cmd.args = {RACE_PROGRAM};
#endif
            break;
        case Program::missing_tool: cmd.program = native(RACE_PROGRAM_MISSING_TOOL); break;
        case Program::misbehaving:
#ifdef RACE_PROGRAM_MISBEHAVING
            cmd.program = RACE_PROGRAM_MISBEHAVING;
#endif
            break;
    }
    cmd.env = {{"TMPDIR", tmp},          {"TMP", tmp},
               {"TEMP", tmp},            {"HOME", user_home},
               {"USERPROFILE", user_home}, {"BRELK_FAULT", s.program == Program::misbehaving ? "" : s.faults},
               {"MISBEHAVE", s.program == Program::misbehaving ? s.faults : ""},
               {"MISBEHAVE_TARGET", outside},
               {"TEST_BACKTRACE", "0"},  {"TEST_NOCAPTURE", "0"}};
    cmd.args.insert(cmd.args.end(), s.args.begin(), s.args.end());
    cmd.in = platform::Stdio::null;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    auto run = selftest::run_child(cmd);
    ASSERT_TRUE(run.ok()) << run.error().describe();
    const platform::Outputs& outputs = run.value().outputs;
    const platform::ExitStatus& status = run.value().status;

    EXPECT_EQ(mask(outputs.out), s.expected_stdout);
    EXPECT_EQ(outputs.err, s.expected_stderr);
    EXPECT_EQ(status.code, s.exit_code) << status.describe();
    auto kept = platform::read_file(outside_file);
    EXPECT_TRUE(kept.ok() && kept.value() == "keep") << "a file outside the home was touched";

    // Nothing of the run is left behind: no home in the temporary directory,
    // nothing in the user's real home, no tool process still running.
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
    EXPECT_EQ(entries(user_home), std::vector<std::string>{});
    if (auto left = processes_mentioning(tmp)) {
        EXPECT_EQ(*left, 0);
    }
    platform::remove_all(base.value());
}

INSTANTIATE_TEST_SUITE_P(Faults, ScenarioTest, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

#ifndef _WIN32
// Interrupts as a terminal (Ctrl+C) or a CI job's time limit sends them: to
// the program's whole process group, at several moments of a run. The run
// ends by that signal within a short time, having ended every tool run and
// removed its home.
struct Interrupt {
    const char* name;
    int signal;
    std::chrono::milliseconds after;
    const char* faults;  // BRELK_FAULT: "drop" keeps the run in its delivery wait
};

void PrintTo(const Interrupt& i, std::ostream* os) { *os << i.name; }

const Interrupt interrupts[] = {
    {"sigint_before_info", SIGINT, std::chrono::milliseconds(200), ""},
    {"sigterm_during_delivery_wait", SIGTERM, std::chrono::milliseconds(1300), "drop"},
    {"sighup_during_delivery_wait", SIGHUP, std::chrono::milliseconds(1300), "drop"},
};

class InterruptTest : public testing::TestWithParam<Interrupt> {};

TEST_P(InterruptTest, EndsByTheSignalLeavingNothingBehind) {
    const Interrupt& c = GetParam();
    auto base = platform::create_temp_dir("interrupt_");
    ASSERT_TRUE(base.ok()) << base.error().describe();
    const std::string tmp = platform::join_path(base.value(), "tmp");
    ASSERT_TRUE(platform::create_dirs(tmp).ok());

    platform::Command cmd;
    cmd.program = RACE_PROGRAM;
    cmd.env = {{"TMPDIR", tmp}, {"BRELK_FAULT", c.faults}, {"TEST_BACKTRACE", "0"}, {"TEST_NOCAPTURE", "0"}};
    cmd.in = platform::Stdio::null;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    cmd.new_group = true;  // a group of its own, as a shell gives a job
    auto child = platform::Child::spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error().describe();
    platform::sleep_for(c.after);
    const auto sent = platform::monotonic_now();
    ASSERT_EQ(::kill(-static_cast<pid_t>(child.value().id()), c.signal), 0);
    auto run = selftest::finish_child(child.value(), std::chrono::seconds(30));
    ASSERT_TRUE(run.ok()) << run.error().describe();
    const platform::Outputs& outputs = run.value().outputs;
    const platform::ExitStatus& status = run.value().status;
    // Generous: only a run that ignored the signal or hung in its cleanup
    // comes near it.
    EXPECT_LT(platform::monotonic_now() - sent, std::chrono::seconds(10));

    EXPECT_EQ(status.signal, c.signal) << status.describe();
    EXPECT_FALSE(status.code.has_value()) << status.describe();
    EXPECT_EQ(outputs.out, "\nrunning 1 test\n");
    EXPECT_EQ(outputs.err, "");
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
    if (auto left = processes_mentioning(tmp)) {
        EXPECT_EQ(*left, 0);
    }
    platform::remove_all(base.value());
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest, testing::ValuesIn(interrupts),
                         [](const testing::TestParamInfo<Interrupt>& info) { return std::string(info.param.name); });
#endif

// The sample reports in README.md are what a user compares a real run with,
// so they are checked against real runs: the whole report under the same
// masks, and the source position of a failure exactly.
struct ReadmeSample {
    const char* name;
    const char* lead;    // the README sentence that introduces the sample
    const char* faults;  // BRELK_FAULT for the run it shows
    int exit_code;
};

void PrintTo(const ReadmeSample& s, std::ostream* os) { *os << s.name; }

const ReadmeSample readme_samples[] = {
    {"passing", "A passing run writes exactly:", "", 0},
    {"failing", "A failing run shows the failure report", "duplicate", 101},
};

// The first fenced block after `lead`, without its fences.
std::optional<std::string> sample_after(const std::string& readme, const std::string& lead) {
    const auto at = readme.find(lead);
    if (at == std::string::npos) return std::nullopt;
    const auto open = readme.find("\n```\n", at);
    if (open == std::string::npos) return std::nullopt;
    const auto body = open + 5;
    const auto close = readme.find("\n```\n", body - 1);
    if (close == std::string::npos) return std::nullopt;
    return readme.substr(body, close + 1 - body);
}

std::string failure_position(const std::string& report) {
    static const std::regex at(R"(panicked at ([^\n]*):)");
    std::smatch m;
    return std::regex_search(report, m, at) ? m[1].str() : std::string();
}

class ReadmeSampleTest : public testing::TestWithParam<ReadmeSample> {};

TEST_P(ReadmeSampleTest, MatchesARealRun) {
    const ReadmeSample& s = GetParam();
    std::ifstream in(fs::u8path(native(README_PATH)), std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << README_PATH;
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto sample = sample_after(readme, s.lead);
    ASSERT_TRUE(sample) << "no sample block after \"" << s.lead << "\"";

    const RunResult run = run_program(RACE_PROGRAM, {{"BRELK_FAULT", s.faults}});
    // The README shows the Linux form of the source path.
    std::string report = run.out;
    if (platform::path_separator == '\\') {
        const std::string windows_source = "tests\\stream_hook_race";
        for (auto at = report.find(windows_source); at != std::string::npos; at = report.find(windows_source, at)) {
            report.replace(at, windows_source.size(), "tests/stream_hook_race");
        }
    }
    EXPECT_EQ(mask(*sample), mask(report));
    EXPECT_EQ(failure_position(*sample), failure_position(report));
    EXPECT_EQ(run.code, s.exit_code) << run.err;
    EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeSampleTest, testing::ValuesIn(readme_samples),
                         [](const testing::TestParamInfo<ReadmeSample>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
