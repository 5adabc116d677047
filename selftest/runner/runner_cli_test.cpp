// The runner's command line and environment settings, parsed in-process:
// the choices a golden run cannot show one by one.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runner/detail/cli.hpp"

namespace {

using runner::detail::ColorMode;
using runner::detail::Format;
using runner::detail::Options;

// The lookup function takes only a name, so the variables of the current case reach it through
// this pointer. It owns nothing and is set only while parse() runs.
std::map<std::string, std::string>* fake_env = nullptr;

// Must be called only from within parse(), since the pointer is used unchecked. An absent variable
// gives nullopt and one set to "" gives an empty string, so the parser is handed the difference.
std::optional<std::string> lookup(std::string_view name) {
    const auto it = fake_env->find(std::string(name));
    if (it == fake_env->end()) return std::nullopt;
    return it->second;
}

platform::Result<Options> parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // The map is this function's own parameter and dies on return, so the pointer is cleared
    // before then. Cases share no variables and see nothing of the real environment through the
    // lookup.
    fake_env = &env;
    auto result = runner::detail::parse_command_line(args, lookup);
    fake_env = nullptr;
    return result;
}

// A parse error is recorded as a non-fatal failure, because googletest's ASSERT macros can't be
// used in a function that returns a value. The caller then goes on with default Options, so its
// own expectations may fail as well.
Options ok(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    auto r = parse(std::move(args), std::move(env));
    if (!r) ADD_FAILURE() << r.error().message();
    return r ? r.value() : Options{};
}

TEST(RunnerCli, DefaultsCaptureAutoColourPrettyAndNoThreadCount) {
    const Options o = ok({});
    EXPECT_TRUE(o.capture);
    EXPECT_EQ(o.color, ColorMode::automatic);
    EXPECT_EQ(o.format, Format::pretty);
    EXPECT_FALSE(o.test_threads);
    EXPECT_TRUE(o.filters.empty());
}

TEST(RunnerCli, FreeArgumentsAndEverythingAfterDoubleDashAreFilters) {
    const Options o = ok({"a", "--exact", "--", "--list", "-q"});
    // The inner parentheses keep the preprocessor from splitting the braced list at its commas
    // into extra macro arguments. The `--` itself is not kept as a filter.
    EXPECT_EQ(o.filters, (std::vector<std::string>{"a", "--list", "-q"}));
    EXPECT_TRUE(o.exact);
    EXPECT_FALSE(o.list);
}

TEST(RunnerCli, SkipRepeatsAndValuesTakeBothSpellings) {
    const Options o = ok({"--skip", "x", "--skip=y", "--test-threads=3", "--color", "never"});
    EXPECT_EQ(o.skips, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(o.test_threads, 3u);
    EXPECT_EQ(o.color, ColorMode::never);
}

TEST(RunnerCli, QuietMeansTerseUnlessAFormatIsGiven) {
    EXPECT_EQ(ok({"-q"}).format, Format::terse);
    EXPECT_EQ(ok({"--quiet", "--format", "pretty"}).format, Format::pretty);
    // Here -q comes last and still loses to the format, while above it comes first: the order of
    // the two does not matter.
    EXPECT_EQ(ok({"--format", "junit", "-q"}).format, Format::junit);
}

TEST(RunnerCli, JsonFormatAndAJunitFileBesideAnyFormat) {
    EXPECT_EQ(ok({"--format", "json"}).format, Format::json);
    const Options o = ok({"--junit", "out/report.xml", "-q"});
    EXPECT_EQ(o.junit_path, "out/report.xml");
    // The file path leaves the format open, so -q still chooses terse here.
    EXPECT_EQ(o.format, Format::terse);
    EXPECT_EQ(ok({"--junit=r.xml", "--format=junit"}).junit_path, "r.xml");
    EXPECT_FALSE(ok({}).junit_path);
    // The default is 1024 * 1024 bytes. Zero is a valid limit, unlike a thread count of 0, and so
    // is 2^64 - 1, the largest 64-bit unsigned value.
    EXPECT_EQ(ok({}).junit_text_bytes, 1048576u);
    EXPECT_EQ(ok({}, {{"TEST_JUNIT_TEXT_BYTES", "0"}}).junit_text_bytes, 0u);
    EXPECT_EQ(ok({}, {{"TEST_JUNIT_TEXT_BYTES", "18446744073709551615"}}).junit_text_bytes,
              18446744073709551615u);
}

TEST(RunnerCli, EnvironmentFillsInWhatTheCommandLineLeavesOpen) {
    EXPECT_EQ(ok({}, {{"TEST_THREADS", "5"}}).test_threads, 5u);
    // With both given, the command line's 2 wins over the environment's 5.
    EXPECT_EQ(ok({"--test-threads", "2"}, {{"TEST_THREADS", "5"}}).test_threads, 2u);
    EXPECT_FALSE(ok({}, {{"TEST_NOCAPTURE", "1"}}).capture);
    EXPECT_TRUE(ok({}, {{"TEST_NOCAPTURE", "0"}}).capture);
    // A 0 in the environment does not take back the flag: capture stays off.
    EXPECT_FALSE(ok({"--nocapture"}, {{"TEST_NOCAPTURE", "0"}}).capture);
    // Empty is unset, as `TEST_NOCAPTURE=` in a shell means.
    EXPECT_TRUE(ok({}, {{"TEST_NOCAPTURE", ""}}).capture);
}

struct BadCase {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
};

class RunnerCliErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(RunnerCliErrors, NamesTheProblem) {
    // Calls parse() directly, since ok() would record the expected error as a test failure. The
    // ASSERT stops the test before error() is asked of a successful result.
    const auto r = parse(GetParam().args, GetParam().env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), platform::ErrorKind::InvalidInput);
    // The whole text is compared, so any change to the parser's wording must be made in the table
    // too.
    EXPECT_EQ(r.error().message(), GetParam().message);
}

// Each row becomes a test of its own. `--bogus=1` is reported without its value, and `2x` is
// refused, not read as 2. Repeating --skip is allowed, but a valid `x` does not excuse a later
// empty one; --test-threads and --junit may be given once only.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerCliErrors,
    ::testing::Values(
        BadCase{{"--bogus"}, {}, "Unrecognized option: 'bogus'"},
        BadCase{{"--bogus=1"}, {}, "Unrecognized option: 'bogus'"},
        BadCase{{"-x"}, {}, "Unrecognized option: 'x'"},
        BadCase{{"--skip"}, {}, "Argument to option 'skip' missing"},
        // An empty filter is part of every name: it would leave out every test.
        BadCase{{"--skip", ""}, {}, "argument for --skip must be a part of a test name (got '')"},
        BadCase{{"--skip="}, {}, "argument for --skip must be a part of a test name (got '')"},
        BadCase{{"--skip", "x", "--skip", ""}, {}, "argument for --skip must be a part of a test name (got '')"},
        BadCase{{}, {{"TEST_NOCAPTURE", "false"}}, "TEST_NOCAPTURE must be 0 or 1 (got 'false')"},
        BadCase{{}, {{"TEST_NOCAPTURE", "yes"}}, "TEST_NOCAPTURE must be 0 or 1 (got 'yes')"},
        BadCase{{"--format"}, {}, "Argument to option 'format' missing"},
        BadCase{{"--test-threads", "-1"}, {}, "argument for --test-threads must be a number > 0 (got '-1')"},
        BadCase{{"--test-threads", "2x"}, {}, "argument for --test-threads must be a number > 0 (got '2x')"},
        BadCase{{"--test-threads", "1", "--test-threads", "2"}, {}, "Option 'test-threads' given more than once"},
        BadCase{{"--list=yes"}, {}, "Option 'list' does not take an argument"},
        BadCase{{}, {{"TEST_THREADS", "0"}}, "TEST_THREADS must be a number > 0 (got '0')"},
        BadCase{{"--format", "xml"}, {}, "argument for --format must be pretty, terse, json, or junit (got 'xml')"},
        BadCase{{"--junit"}, {}, "Argument to option 'junit' missing"},
        BadCase{{"--junit="}, {}, "argument for --junit must be a file path (got '')"},
        BadCase{{"--junit", "a.xml", "--junit", "b.xml"}, {}, "Option 'junit' given more than once"},
        BadCase{{}, {{"TEST_JUNIT_TEXT_BYTES", "1M"}},
                "TEST_JUNIT_TEXT_BYTES must be a whole number of bytes (got '1M')"},
        BadCase{{}, {{"TEST_JUNIT_TEXT_BYTES", "-1"}},
                "TEST_JUNIT_TEXT_BYTES must be a whole number of bytes (got '-1')"}));

}  // namespace
