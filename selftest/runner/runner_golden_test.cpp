// Golden-output tests of the runner: the demo program (and the real program)
// run as children; their whole stdout and stderr are compared with the files
// in golden/runner/ (see golden.hpp; UPDATE_GOLDEN=1 rewrites them), their
// exit status here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/detail/cli.hpp"
#include "selftest/runner/runner_golden_support.hpp"

namespace {

// Both paths come from macros that the build has to define as string literals; without them this
// file does not compile.
const std::string demo = DEMO_RUNNER_EXE;
const std::string program = PROGRAM_EXE;

// One row of the table: a command line, the extra environment for it, and what must come out. The
// rows share no state, since each one starts its own child process.
struct GoldenCase {
    // GoogleTest also uses it as the parameter's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;  // also the name of its golden files
    std::vector<std::string> args;
    // `golden::run` appends these after its own defaults (capture on, no backtrace, two threads).
    // A row that sets `TEST_THREADS` therefore puts that name in the list twice and relies on the
    // later entry winning.
    std::vector<std::pair<std::string, std::string>> env;
    // 101 stands for a failed test and for a refused command line alike, so the status alone
    // cannot tell the two apart; the golden files do. A child that could not be run gives -1,
    // which no row expects.
    int exit_code;
};

// Children run two threads by default, so a row whose output depends on the order of several tests
// should ask for one, by `--test-threads` or, as `color_always_on_a_pipe` does, by `TEST_THREADS`.
// Selecting nothing counts as success: `--exact pass` matches no whole name and still expects 0.
// In `skip_exact_needs_whole_name`, `fail_plai` skips nothing while `fail_plain` removes the
// failing test, which leaves `passes` and status 0.
std::vector<GoldenCase> cases() {
    return {
        {"pass", {"--exact", "passes"}, {}, 0},
        {"fail_plain", {"--exact", "fail_plain"}, {}, 101},
        {"fail_with_error", {"--exact", "fail_with_error"}, {}, 101},
        {"fail_unexpected_error", {"--exact", "fail_unexpected_error"}, {}, 101},
        {"fail_missing_value", {"--exact", "fail_missing_value"}, {}, 101},
        {"fail_not_equal", {"--exact", "fail_not_equal"}, {}, 101},
        {"foreign_exception_at_unknown_position", {"--exact", "throws_exception"}, {}, 101},
        {"thread_and_test_fail_both_reports_in_order", {"--exact", "thread_fails_then_test_fails"}, {}, 101},
        {"thread_fails_test_passes_report_hidden", {"--exact", "thread_fails_test_passes"}, {}, 0},
        {"both_streams_captured_invalid_utf8_replaced", {"--exact", "prints_and_fails"}, {}, 101},
        {"backtrace_setting_answered", {"--exact", "fail_plain"}, {{"TEST_BACKTRACE", "1"}}, 101},
        {"expected_failure_passes", {"--exact", "expected_failure_happens"}, {}, 0},
        {"expected_failure_missing_fails", {"--exact", "expected_failure_missing"}, {}, 101},
        {"expected_failure_other_text_fails", {"--exact", "expected_failure_other_text"}, {}, 101},
        {"substring_filter_one_thread_in_name_order", {"--test-threads", "1", "expected_failure_h", "passe"}, {}, 0},
        {"filter_matching_nothing", {"no_such_test"}, {}, 0},
        {"exact_with_part_of_a_name", {"--exact", "pass"}, {}, 0},
        {"list_selected", {"--list", "thread_"}, {}, 0},
        {"list_one", {"--list", "--exact", "passes"}, {}, 0},
        {"list_none", {"--list", "no_such_test"}, {}, 0},
        {"list_terse", {"--list", "--format", "terse", "thread_"}, {}, 0},
        {"list_terse_none", {"--list", "--format", "terse", "no_such_test"}, {}, 0},
        // A listing has no JUnit form: refused, whichever way one is asked for.
        {"list_junit_refused", {"--list", "--format", "junit"}, {}, 101},
        {"list_junit_file_refused", {"--list", "--junit", "report.xml"}, {}, 101},
        {"ignored_shown_with_reason", {"ignored_"}, {}, 0},
        {"only_ignored_run", {"--ignored", "--test-threads", "1"}, {}, 101},
        {"ignored_included", {"--include-ignored", "--exact", "ignored_with_reason"}, {}, 0},
        {"skip_by_substring", {"expected_failure", "--skip", "missing", "--skip", "other"}, {}, 0},
        {"skip_exact_needs_whole_name",
         {"--exact", "passes", "fail_plain", "--skip", "fail_plai", "--skip", "fail_plain"}, {}, 0},
        {"unrecognised_option", {"--bogus"}, {}, 101},
        {"unrecognised_short_option", {"-z"}, {}, 101},
        {"missing_option_value", {"--test-threads"}, {}, 101},
        {"bad_thread_count", {"--test-threads", "x"}, {}, 101},
        {"zero_thread_count_inline", {"--test-threads=0"}, {}, 101},
        {"bad_thread_count_from_environment", {}, {{"TEST_THREADS", "many"}}, 101},
        {"bad_color", {"--color", "purple"}, {}, 101},
        {"bad_format", {"--format", "xml"}, {}, 101},
        {"ignored_and_include_ignored_conflict", {"--ignored", "--include-ignored"}, {}, 101},
        {"no_capture_report_on_stderr", {"--no-capture", "--exact", "fail_plain"}, {}, 101},
        {"no_capture_from_environment", {"--exact", "fail_plain"}, {{"TEST_NOCAPTURE", "1"}}, 101},
        {"one_thread_no_capture_prints_inside_result_line",
         {"--nocapture", "--test-threads", "1", "--exact", "prints_and_passes"}, {}, 0},
        {"show_output_of_passing_tests",
         {"--show-output", "--test-threads", "1", "--exact", "prints_and_passes", "thread_prints_test_passes",
          "passes"},
         {}, 0},
        {"quiet_is_terse", {"-q", "--test-threads", "1", "--exact", "fail_plain", "passes", "ignored_with_reason"},
         {}, 101},
        {"color_always_on_a_pipe", {"--color", "always", "--exact", "passes", "fail_plain", "--no-capture"},
         {{"TEST_THREADS", "1"}}, 101},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `GoldenCase`. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class RunnerGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(RunnerGolden, WholeOutputAndExitStatus) {
    const GoldenCase& c = GetParam();
    const golden::Run r = golden::run(demo, c.args, c.env);
    // This does not stop the test on a mismatch, so the outputs are still compared. When the child
    // could not be started, that comparison shows the reason, which `golden::run` puts in `err`.
    EXPECT_EQ(r.code(), c.exit_code);
    golden::expect_outputs("runner", c.name, r.out, r.err);
}

// The name function makes each case selectable by its row, for example
// `Demo/RunnerGolden.WholeOutputAndExitStatus/pass`.
INSTANTIATE_TEST_SUITE_P(Demo, RunnerGolden, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunnerHelp, PrintsUsageWithEveryOptionAndSettingAndExitsZero) {
    for (const char* flag : {"--help", "-h"}) {
        // The bad option comes after the help flag on purpose: a parser that stopped at the flag
        // would print the usage and exit with 0.
        const golden::Run r = golden::run(demo, {flag, "--bogus-after-help-is-still-bad"});
        EXPECT_EQ(r.code(), 101) << flag;  // a bad option wins over help
        const golden::Run ok = golden::run(demo, {flag});
        EXPECT_EQ(ok.code(), 0) << flag;
        EXPECT_EQ(ok.err, "");
        // The expected text comes from the runner's own function, called in this process, so this
        // proves that the child prints it whole, not that it is complete.
        EXPECT_EQ(ok.out, runner::detail::usage_text("demo_runner"));
        // The comparison above would still hold if an option vanished from the usage text, so the
        // words are listed by hand. A new option or setting is checked only once it is added here.
        for (const char* word :
             {"--exact", "--skip", "--ignored", "--include-ignored", "--list", "--test-threads",
              "--no-capture", "--nocapture", "--show-output", "--color", "--format", "-q, --quiet",
              "-h, --help", "--junit PATH", "json", "TEST_THREADS", "TEST_NOCAPTURE", "TEST_BACKTRACE",
              "TEST_JUNIT_TEXT_BYTES"}) {
            EXPECT_NE(ok.out.find(word), std::string::npos) << word;
        }
    }
}

TEST(RunnerProgram, ListsItsOneTest) {
    // No default is overridden here, and `--list` prints the names without running the test.
    const golden::Run r = golden::run(program, {"--list"});
    EXPECT_EQ(r.code(), 0);
    golden::expect_outputs("runner", "program_list", r.out, r.err);
}

// Only the shape of a passing run: the test body drives the real tool.
TEST(RunnerProgram, PassingRunHasTheSixLines) {
    const golden::Run r = golden::run(program, {});
    // Both streams go into the message because standard error is not compared below; a failing run
    // would otherwise hide what it said there.
    EXPECT_EQ(r.code(), 0) << r.out << r.err;
    golden::expect_stdout("runner", "program_passing", r.out);
}

}  // namespace
