// Runs the built program against the reference tool with each fault switched
// on and compares its whole report and exit status. Only the parts that vary
// from run to run are masked: thread ids, line:column, seconds, and the
// generated listener name and token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

// Build-time paths are host paths; a Windows build under wine sees the host
// file system as drive Z:.
std::string native(std::string path) {
    if (platform::path_separator == '\\' && !path.empty() && path.front() == '/') {
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        path = "Z:" + path;
    }
    return path;
}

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

struct Scenario {
    const char* name;
    const char* faults;  // BRELK_FAULT
    bool missing_tool;
    int exit_code;
    std::string expected_stdout;
};

std::vector<Scenario> scenarios() {
    const std::string not_found = platform::Error::os(2).describe();
    return {
        {"healthy", "", false, 0, passing_report()},
        {"duplicate", "duplicate", false, 101,
         failing_report(main_file, verdict(1, 1, R"("<token>\n")", R"("<token>\n")"))},
        {"drop", "drop", false, 101, failing_report(main_file, verdict(0, 0, R"("")", R"("")"))},
        {"stream_twice", "stream-twice", false, 101,
         failing_report(main_file, verdict(2, 0, R"("<token>\n<token>\n")", R"("")"))},
        {"no_info", "no-info", false, 101, failing_report(main_file, "info.json missing: " + not_found)},
        {"late_info", "late-info", false, 101, failing_report(main_file, "info.json missing: " + not_found)},
        {"bad_info", "bad-info", false, 101, failing_report(main_file,
                        "info.json parse: InvalidData: [json.exception.parse_error.101] parse error at line 1, "
                        "column 1: syntax error while parsing value - invalid literal; last read: 's'")},
        {"sid_number", "sid-number", false, 101, failing_report(main_file, "session_id field missing")},
        {"sid_missing", "sid-missing", false, 101, failing_report(main_file, "session_id field missing")},
        {"send_fail", "send-fail", false, 101,
         failing_report(main_file,
                        "assertion `left == right` failed: send must exit 0; stderr: brelk: send: the message to "
                        "'<name>' was not queued\nbrelk: send: simulated failure (BRELK_FAULT=send-fail)\n\n"
                        "  left: 3\n right: 0")},
        {"hook_fail", "hook-fail", false, 101,
         failing_report(main_file,
                        "assertion `left == right` failed: hook-check must always exit 0\n  left: 1\n right: 0")},
        {"ignore_stop", "ignore-stop", false, 0, passing_report()},
        {"crlf", "crlf", false, 0, passing_report()},
        {"noisy", "noisy,stream-twice", false, 101, failing_report(
             main_file,
             verdict(2, 0,
                     R"("noise:\tcolumns\t\"double\" 'single' back\\slash\nnoise: \u{1b}[1mescape\u{1b}[0m )"
                     R"(bell\u{7} del\u{7f}\nnoise: combining e\u{301} a\u{308} zero-width\u{200b}\n<token>\n)"
                     R"(<token>\nnoise: invalid )"
                     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                     R"( bytes\n")",
                     R"("")"))},
        {"stderr_flood", "stderr-flood", false, 0, passing_report()},
        {"grandchild", "grandchild", false, 0, passing_report()},
        {"missing_tool", "", true, 101, failing_report(support_file, "spawn failed: " + not_found)},
    };
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::u8path(dir), ec)) names.push_back(e.path().filename().string());
    return names;
}

// Processes whose environment mentions `marker` (Linux only; elsewhere no
// answer).
std::optional<int> processes_mentioning(const std::string& marker) {
    std::error_code ec;
    if (!fs::exists("/proc/self/environ", ec)) return std::nullopt;
    int count = 0;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream env(e.path() / "environ", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        if (all.find(marker) != std::string::npos) ++count;
    }
    return count;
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

    platform::Command cmd;
    cmd.program = native(s.missing_tool ? RACE_PROGRAM_MISSING_TOOL : RACE_PROGRAM);
    cmd.env = {{"TMPDIR", tmp},          {"TMP", tmp},
               {"TEMP", tmp},            {"HOME", user_home},
               {"USERPROFILE", user_home}, {"BRELK_FAULT", s.faults},
               {"TEST_BACKTRACE", "0"},  {"TEST_NOCAPTURE", "0"}};
    cmd.in = platform::Stdio::null;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    auto child = platform::Child::spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error().describe();
    auto outputs = child.value().read_outputs(platform::monotonic_now() + std::chrono::minutes(3));
    ASSERT_TRUE(outputs.ok()) << outputs.error().describe();
    auto status = child.value().wait();
    ASSERT_TRUE(status.ok()) << status.error().describe();

    EXPECT_EQ(mask(outputs.value().out), s.expected_stdout);
    EXPECT_EQ(outputs.value().err, "");
    EXPECT_EQ(status.value().code, s.exit_code) << status.value().describe();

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

    auto base = platform::create_temp_dir("readme_");
    ASSERT_TRUE(base.ok()) << base.error().describe();
    platform::Command cmd;
    cmd.program = native(RACE_PROGRAM);
    cmd.env = {{"TMPDIR", base.value()}, {"TMP", base.value()}, {"TEMP", base.value()},
               {"BRELK_FAULT", s.faults}, {"TEST_BACKTRACE", "0"}, {"TEST_NOCAPTURE", "0"}};
    cmd.in = platform::Stdio::null;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    auto child = platform::Child::spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error().describe();
    auto outputs = child.value().read_outputs(platform::monotonic_now() + std::chrono::minutes(3));
    ASSERT_TRUE(outputs.ok()) << outputs.error().describe();
    auto status = child.value().wait();
    ASSERT_TRUE(status.ok()) << status.error().describe();
    platform::remove_all(base.value());

    // The README shows the Linux form of the source path.
    std::string report = outputs.value().out;
    if (platform::path_separator == '\\') {
        const std::string windows_source = "tests\\stream_hook_race";
        for (auto at = report.find(windows_source); at != std::string::npos; at = report.find(windows_source, at)) {
            report.replace(at, windows_source.size(), "tests/stream_hook_race");
        }
    }
    EXPECT_EQ(mask(*sample), mask(report));
    EXPECT_EQ(failure_position(*sample), failure_position(report));
    EXPECT_EQ(status.value().code, s.exit_code) << status.value().describe();
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeSampleTest, testing::ValuesIn(readme_samples),
                         [](const testing::TestParamInfo<ReadmeSample>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
