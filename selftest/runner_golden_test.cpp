// Golden-output tests of the runner: the demo program (and the real program)
// run as children; their whole stdout, whole stderr and exit status are
// compared with only thread ids, seconds and line:column masked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "runner/detail/cli.hpp"
#include "selftest/runner_golden_support.hpp"

namespace {

// Runs the demo runner and the real program as child processes and checks what they print and how
// they exit. Most of the checks come from one table: small builders assemble the expected text for
// a command line, and a single parameterised test starts the demo with it and compares stdout,
// stderr and exit status. Actual output is masked before comparison, so expected text carries the
// placeholders <id>, <s> and <l>:<c> itself. Expected text is written with forward slashes and
// converted to the platform's separator just before comparing. The "filtered out" counts rest on
// the demo having 18 records, so adding or removing one there changes nearly all the expected
// summaries.
const std::string demo = DEMO_RUNNER_EXE;
// Run without a filter or extra settings by the RunnerProgram tests at the end, whose expected
// counts rest on this program holding exactly one test.
const std::string program = PROGRAM_EXE;

// The demo's source file as failure headers show it: the platform's separator.
std::string localise(std::string text) {
    // Has to match the path that the header builder writes, character for character; otherwise
    // nothing is replaced and expected reports keep forward slashes on a platform with another
    // separator.
    const std::string posix_name = "selftest/demo_runner.cpp";
    const std::string name = platform::join_path("selftest", "demo_runner.cpp");
    // The search resumes after the inserted name, not at its start. Where the separator is already
    // a slash, the replacement equals the text it replaces, and searching again from the same
    // place would find it forever. Text without the path, such as a usage error, comes back
    // unchanged.
    for (auto at = text.find(posix_name); at != std::string::npos;
         at = text.find(posix_name, at + name.size())) {
        text.replace(at, posix_name.size(), name);
    }
    return text;
}

// Ends with its own newline, so a case can put further report text straight after it. When a
// thread and then its test both fail, it is expected once, after the first report, and the second
// report goes without it.
const std::string note =
    "note: run with `TEST_BACKTRACE=1` environment variable to display a backtrace\n";

// One row of the table: the command line and settings given to the demo, and what must come back.
// The builders and literals fill the fields by position, so their order matters to every row.
struct GoldenCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands of parameter names.
    const char* name;
    std::vector<std::string> args;
    // Extra environment settings for the child as name and value pairs, for example TEST_THREADS
    // with "many" to check the error for a bad count. Most rows leave it empty.
    std::vector<std::pair<std::string, std::string>> env;
    int exit_code;
    // Compared as a whole, blank lines included. Write the placeholders here, not real numbers,
    // because only the child's output is masked.
    std::string out;
    std::string err;
};

// The single-test failure report: run start, result, the captured block and
// the summary, with 17 of the demo's 18 records filtered out.
std::string one_failure(const std::string& test, const std::string& captured) {
    // Two newlines follow the captured text whatever it ends with. A block that ends in a newline,
    // as a failure report does, is therefore followed by two blank lines, while "note: test did
    // not fail as expected", which has no newline, is followed by one. The count 17 is fixed, so
    // this fits only runs that select a single test.
    return "\nrunning 1 test\ntest " + test + " ... FAILED\n\nfailures:\n\n---- " + test +
           " stdout ----\n" + captured + "\n\nfailures:\n    " + test +
           "\n\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 17 filtered out; "
           "finished in <s>s\n\n";
}

// Counterpart of one_failure for a run where the one selected test passes. Tests removed by --skip
// count as filtered out too: "expected_failure" matches three names, skipping "missing" and
// "other" leaves one, and 18 - 1 gives the 17 written here.
std::string one_pass(const std::string& test) {
    return "\nrunning 1 test\ntest " + test +
           " ... ok\n\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 17 filtered out; "
           "finished in <s>s\n\n";
}

// The first lines of a failure report, up to the message, which the caller adds. The leading
// newline gives the blank line before each report. The thread is normally named after its test; a
// failing thread without a name is passed as "<unnamed>". A failure with no known position does
// not fit this form, so that row spells its header out.
std::string header(const std::string& thread) {
    return "\nthread '" + thread + "' (<id>) panicked at selftest/demo_runner.cpp:<l>:<c>:\n";
}

// Selecting nothing is a success: the summary says ok and the exit status is 0. Shared by the row
// whose filter matches no name and the row where --exact is given only part of a name.
const std::string none_run =
    "\nrunning 0 tests\n\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; "
    "18 filtered out; finished in <s>s\n\n";

// Builds the table anew on each call, using the strings defined above it. Rows that run more than
// one test set the thread count to 1, by option or by TEST_THREADS, because result lines from
// parallel tests could come in another order and the whole text is compared. Rows for usage errors
// expect an empty stdout, one line on stderr and status 101, the same status as a failed test.
std::vector<GoldenCase> cases() {
    // To work out a row's summary, count the selected names and subtract from 18. The filters
    // "expected_failure_h" and "passe" select one and four names, so 5 run and 13 are filtered
    // out. Ignored tests count as selected: the terse row picks three, prints "Fi." in name order
    // (fail_plain, ignored_with_reason, passes) and filters out 15. Without capture, the failure
    // report moves to the expected stderr and the first "failures:" section on stdout stays empty.
    return {
        {"pass", {"--exact", "passes"}, {}, 0, one_pass("passes"), ""},
        {"fail_plain", {"--exact", "fail_plain"}, {}, 101,
         one_failure("fail_plain", header("fail_plain") + "plain failure message\n" + note), ""},
        {"fail_with_error", {"--exact", "fail_with_error"}, {}, 101,
         one_failure("fail_with_error", header("fail_with_error") +
                                            "spawn failed: NotFound: no such program\n" + note),
         ""},
        {"fail_unexpected_error", {"--exact", "fail_unexpected_error"}, {}, 101,
         one_failure("fail_unexpected_error",
                     header("fail_unexpected_error") +
                         "an error result was met where a success was required: InvalidData: "
                         "bad bytes\n" +
                         note),
         ""},
        {"fail_missing_value", {"--exact", "fail_missing_value"}, {}, 101,
         one_failure("fail_missing_value", header("fail_missing_value") +
                                               "a value was required where none was present\n" +
                                               note),
         ""},
        {"fail_not_equal", {"--exact", "fail_not_equal"}, {}, 101,
         one_failure("fail_not_equal",
                     header("fail_not_equal") +
                         "assertion `left == right` failed: hook-check must always exit 0\n"
                         "  left: 1\n right: 0\n" +
                         note),
         ""},
        {"foreign_exception_at_unknown_position", {"--exact", "throws_exception"}, {}, 101,
         one_failure("throws_exception",
                     "\nthread 'throws_exception' (<id>) panicked at <unknown>:\n"
                     "a foreign exception\n" +
                         note),
         ""},
        {"thread_and_test_fail_both_reports_in_order",
         {"--exact", "thread_fails_then_test_fails"}, {}, 101,
         one_failure("thread_fails_then_test_fails",
                     header("<unnamed>") + "collector failed\n" + note +
                         header("thread_fails_then_test_fails") +
                         "the test fails after its thread\n"),
         ""},
        {"thread_fails_test_passes_report_hidden", {"--exact", "thread_fails_test_passes"}, {}, 0,
         one_pass("thread_fails_test_passes"), ""},
        {"both_streams_captured_invalid_utf8_replaced", {"--exact", "prints_and_fails"}, {}, 101,
         one_failure("prints_and_fails", "bad byte \xEF\xBF\xBD here\nthen stderr\n" +
                                             header("prints_and_fails") +
                                             "failed after printing\n" + note),
         ""},
        {"backtrace_setting_answered", {"--exact", "fail_plain"}, {{"TEST_BACKTRACE", "1"}}, 101,
         one_failure("fail_plain",
                     header("fail_plain") + "plain failure message\n"
                                            "note: TEST_BACKTRACE is set, but this build cannot "
                                            "show a backtrace\n"),
         ""},
        {"expected_failure_passes", {"--exact", "expected_failure_happens"}, {}, 0,
         one_pass("expected_failure_happens"), ""},
        {"expected_failure_missing_fails", {"--exact", "expected_failure_missing"}, {}, 101,
         one_failure("expected_failure_missing", "note: test did not fail as expected"), ""},
        {"expected_failure_other_text_fails", {"--exact", "expected_failure_other_text"}, {}, 101,
         one_failure("expected_failure_other_text",
                     header("expected_failure_other_text") + "a different message\n" + note +
                         "note: the failure message did not contain the expected text\n"
                         "     message: `a different message`,\n"
                         "    expected: `needle`"),
         ""},
        {"substring_filter_one_thread_in_name_order", {"--test-threads", "1", "expected_failure_h", "passe"},
         {}, 0,
         "\nrunning 5 tests\n"
         "test expected_failure_happens ... ok\n"
         "test passes ... ok\n"
         "test prints_and_passes ... ok\n"
         "test thread_fails_test_passes ... ok\n"
         "test thread_prints_test_passes ... ok\n"
         "\ntest result: ok. 5 passed; 0 failed; 0 ignored; 0 measured; 13 filtered out; "
         "finished in <s>s\n\n",
         ""},
        {"filter_matching_nothing", {"no_such_test"}, {}, 0, none_run, ""},
        {"exact_with_part_of_a_name", {"--exact", "pass"}, {}, 0, none_run, ""},
        {"list_selected", {"--list", "thread_"}, {}, 0,
         "thread_fails_test_passes: test\n"
         "thread_fails_then_test_fails: test\n"
         "thread_prints_test_passes: test\n"
         "\n3 tests, 0 benchmarks\n",
         ""},
        {"list_one", {"--list", "--exact", "passes"}, {}, 0, "passes: test\n\n1 test, 0 benchmarks\n", ""},
        {"list_none", {"--list", "no_such_test"}, {}, 0, "0 tests, 0 benchmarks\n", ""},
        {"ignored_shown_with_reason", {"ignored_"}, {}, 0,
         "\nrunning 2 tests\n"
         "test ignored_with_reason ... ignored, needs a network\n"
         "test ignored_without_reason ... ignored\n"
         "\ntest result: ok. 0 passed; 0 failed; 2 ignored; 0 measured; 16 filtered out; "
         "finished in <s>s\n\n",
         ""},
        {"only_ignored_run", {"--ignored", "--test-threads", "1"}, {}, 101,
         "\nrunning 2 tests\n"
         "test ignored_with_reason ... ok\n"
         "test ignored_without_reason ... FAILED\n"
         "\nfailures:\n\n---- ignored_without_reason stdout ----\n" +
             header("ignored_without_reason") + "the ignored test ran and failed\n" + note +
             "\n\nfailures:\n    ignored_without_reason\n"
             "\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 16 filtered out; "
             "finished in <s>s\n\n",
         ""},
        {"ignored_included", {"--include-ignored", "--exact", "ignored_with_reason"}, {}, 0,
         one_pass("ignored_with_reason"), ""},
        {"skip_by_substring", {"expected_failure", "--skip", "missing", "--skip", "other"}, {}, 0,
         one_pass("expected_failure_happens"), ""},
        {"skip_exact_needs_whole_name",
         {"--exact", "passes", "fail_plain", "--skip", "fail_plai", "--skip", "fail_plain"},
         {}, 0, one_pass("passes"), ""},
        {"unrecognised_option", {"--bogus"}, {}, 101, "", "error: Unrecognized option: 'bogus'\n"},
        {"unrecognised_short_option", {"-z"}, {}, 101, "", "error: Unrecognized option: 'z'\n"},
        {"missing_option_value", {"--test-threads"}, {}, 101, "",
         "error: Argument to option 'test-threads' missing\n"},
        {"bad_thread_count", {"--test-threads", "x"}, {}, 101, "",
         "error: argument for --test-threads must be a number > 0 (got 'x')\n"},
        {"zero_thread_count_inline", {"--test-threads=0"}, {}, 101, "",
         "error: argument for --test-threads must be a number > 0 (got '0')\n"},
        {"bad_thread_count_from_environment", {}, {{"TEST_THREADS", "many"}}, 101, "",
         "error: TEST_THREADS must be a number > 0 (got 'many')\n"},
        {"bad_color", {"--color", "purple"}, {}, 101, "",
         "error: argument for --color must be auto, always, or never (got 'purple')\n"},
        {"bad_format", {"--format", "xml"}, {}, 101, "",
         "error: argument for --format must be pretty, terse, or junit (got 'xml')\n"},
        {"ignored_and_include_ignored_conflict", {"--ignored", "--include-ignored"}, {}, 101, "",
         "error: the options --ignored and --include-ignored cannot be used together\n"},
        {"no_capture_report_on_stderr", {"--no-capture", "--exact", "fail_plain"}, {}, 101,
         "\nrunning 1 test\ntest fail_plain ... FAILED\n\nfailures:\n\nfailures:\n    fail_plain\n"
         "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 17 filtered out; "
         "finished in <s>s\n\n",
         header("fail_plain") + "plain failure message\n" + note},
        {"no_capture_from_environment", {"--exact", "fail_plain"}, {{"TEST_NOCAPTURE", "1"}}, 101,
         "\nrunning 1 test\ntest fail_plain ... FAILED\n\nfailures:\n\nfailures:\n    fail_plain\n"
         "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 17 filtered out; "
         "finished in <s>s\n\n",
         header("fail_plain") + "plain failure message\n" + note},
        {"one_thread_no_capture_prints_inside_result_line",
         {"--nocapture", "--test-threads", "1", "--exact", "prints_and_passes"}, {}, 0,
         "\nrunning 1 test\ntest prints_and_passes ... to stdout\nok\n"
         "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 17 filtered out; "
         "finished in <s>s\n\n",
         "to stderr\n"},
        {"show_output_of_passing_tests",
         {"--show-output", "--test-threads", "1", "--exact", "prints_and_passes",
          "thread_prints_test_passes", "passes"},
         {}, 0,
         "\nrunning 3 tests\n"
         "test passes ... ok\n"
         "test prints_and_passes ... ok\n"
         "test thread_prints_test_passes ... ok\n"
         "\nsuccesses:\n\n"
         "---- prints_and_passes stdout ----\nto stdout\nto stderr\n\n"
         "---- thread_prints_test_passes stdout ----\nfrom a thread\n\n"
         "\nsuccesses:\n    passes\n    prints_and_passes\n    thread_prints_test_passes\n"
         "\ntest result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 15 filtered out; "
         "finished in <s>s\n\n",
         ""},
        {"quiet_is_terse",
         {"-q", "--test-threads", "1", "--exact", "fail_plain", "passes", "ignored_with_reason"},
         {}, 101,
         "\nrunning 3 tests\nFi.\n"
         "\nfailures:\n\n---- fail_plain stdout ----\n" + header("fail_plain") +
             "plain failure message\n" + note +
             "\n\nfailures:\n    fail_plain\n"
             "\ntest result: FAILED. 1 passed; 1 failed; 1 ignored; 0 measured; 15 filtered out; "
             "finished in <s>s\n\n",
         ""},
        {"color_always_on_a_pipe", {"--color", "always", "--exact", "passes", "fail_plain", "--no-capture"},
         {{"TEST_THREADS", "1"}}, 101,
         "\nrunning 2 tests\n"
         "test fail_plain ... \x1b[31mFAILED\x1b[0m\n"
         "test passes ... \x1b[32mok\x1b[0m\n"
         "\nfailures:\n\nfailures:\n    fail_plain\n"
         "\ntest result: \x1b[31mFAILED\x1b[0m. 1 passed; 1 failed; 0 ignored; 0 measured; "
         "16 filtered out; finished in <s>s\n\n",
         header("fail_plain") + "plain failure message\n" + note},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// GoldenCase. Without it, a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// Needs no set-up of its own: each row starts a fresh child, so rows share no state and can run
// alone or in any order.
class RunnerGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(RunnerGolden, WholeOutputAndExitStatus) {
    const GoldenCase& c = GetParam();
    // The reference to the row stays valid for the whole test, since GoogleTest owns the
    // parameter.
    const golden::Run r = golden::run(demo, c.args, c.env);
    // All three checks are EXPECT, not ASSERT, so a wrong exit status still shows the differences
    // in both streams, which usually explain it.
    EXPECT_EQ(r.exit_code, c.exit_code);
    // Each side gets its own treatment: masking removes what varies between runs from the child's
    // text, and localise adapts the expected text to the platform.
    EXPECT_EQ(golden::mask(r.out), localise(c.out));
    EXPECT_EQ(golden::mask(r.err), localise(c.err));
}

// Names each test after its row, as in Demo/RunnerGolden.WholeOutputAndExitStatus/pass, so one row
// can be picked with a filter instead of by its index.
INSTANTIATE_TEST_SUITE_P(Demo, RunnerGolden, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Tries both spellings of the option, and prints the spelling with a failed status check to tell
// the two rounds apart.
TEST(RunnerHelp, PrintsUsageWithEveryOptionAndSettingAndExitsZero) {
    for (const char* flag : {"--help", "-h"}) {
        const golden::Run r = golden::run(demo, {flag, "--bogus-after-help-is-still-bad"});
        EXPECT_EQ(r.exit_code, 101) << flag;  // a bad option wins over help
        const golden::Run ok = golden::run(demo, {flag});
        EXPECT_EQ(ok.exit_code, 0) << flag;
        EXPECT_EQ(ok.err, "");
        // Compared without masking, as usage text has no times or ids. The expected text comes
        // from the runner's own function, called here with the name the demo must show for itself.
        EXPECT_EQ(ok.out, runner::detail::usage_text("demo_runner"));
        // The comparison above cannot notice an option dropped from the usage text, because both
        // sides would lose it together. This list is kept by hand for that reason, so a new option
        // or setting has to be added here as well.
        for (const char* word :
             {"--exact", "--skip", "--ignored", "--include-ignored", "--list", "--test-threads",
              "--no-capture", "--nocapture", "--show-output", "--color", "--format", "-q, --quiet",
              "-h, --help", "TEST_THREADS", "TEST_NOCAPTURE", "TEST_BACKTRACE"}) {
            EXPECT_NE(ok.out.find(word), std::string::npos) << word;
        }
    }
}

TEST(RunnerProgram, ListsItsOneTest) {
    // A listing runs no test and prints no time, so its text is compared unmasked. The total reads
    // "1 test" in the singular, unlike the "3 tests" of the demo's listing.
    const golden::Run r = golden::run(program, {"--list"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "stream_and_hook_check_deliver_exactly_once: test\n\n1 test, 0 benchmarks\n");
    EXPECT_EQ(r.err, "");
}

// Only the shape of a passing run: the test body drives the real tool.
TEST(RunnerProgram, PassingRunHasTheSixLines) {
    // With no arguments nothing is filtered, hence "0 filtered out" in the summary below.
    const golden::Run r = golden::run(program, {});
    // Both streams are printed if the status is wrong, since stderr is not compared in this test
    // and would otherwise be lost.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(golden::mask(r.out),
              "\nrunning 1 test\n"
              "test stream_and_hook_check_deliver_exactly_once ... ok\n"
              "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
              "finished in <s>s\n\n");
}

}  // namespace
