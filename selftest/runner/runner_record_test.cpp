// The source span RUNNER_TEST records: the compiler's position of the macro,
// moved onto the function's name. Checked against this file's own text.
#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>

#include "platform/fs.hpp"
#include "runner/runner.hpp"

// Outside the anonymous namespace: the sample tests are never called.
RUNNER_TEST(alone_on_its_line) {}

RUNNER_TEST(first_on_a_line) {} RUNNER_TEST(second_on_the_same_line) {}

namespace {

std::string source_line(const runner::SourceSpan& span) {
    std::string path = SOURCE_ROOT;
    for (const char* c = span.file; *c != '\0'; ++c) path += *c == platform::path_separator ? '/' : *c;
    const auto text = platform::read_file(path);
    if (!text) return "cannot read " + path + ": " + text.error().describe();
    std::istringstream lines(text.value());
    std::string line;
    for (unsigned n = 0; n < span.start_line && std::getline(lines, line); ++n) {
    }
    return line;
}

struct Case {
    const char* name;
    runner::SourceSpan span;
};

TEST(TestSource, SpansTheFunctionsNameInThisFile) {
    const Case cases[] = {
        {"alone_on_its_line", alone_on_its_line_source},
        {"first_on_a_line", first_on_a_line_source},
        {"second_on_the_same_line", second_on_the_same_line_source},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(c.span.file), platform::join_path("selftest", platform::join_path("runner", "runner_record_test.cpp")));
        EXPECT_EQ(c.span.end_line, c.span.start_line);
        ASSERT_GE(c.span.start_column, 1u);
        const std::string line = source_line(c.span);
        EXPECT_EQ(line.substr(c.span.start_column - 1, c.span.end_column - c.span.start_column), c.name)
            << "line " << c.span.start_line << ": " << line;
    }
}

// The record RUNNER_TEST makes names the function, runs it, carries its
// span, and is a unit test that runs; the methods change one field each.
TEST(TestRecord, RunnerTestMakesTheWholeRecord) {
    constexpr runner::TestRecord record = alone_on_its_line_test;
    EXPECT_STREQ(record.name, "alone_on_its_line");
    EXPECT_EQ(record.entry, &alone_on_its_line);
    EXPECT_EQ(record.source.start_line, alone_on_its_line_source.start_line);
    EXPECT_EQ(record.source.start_column, alone_on_its_line_source.start_column);
    EXPECT_EQ(record.kind, runner::TestKind::unit);
    EXPECT_FALSE(record.ignored);
    EXPECT_EQ(record.expected_failure.mode, runner::ExpectedFailure::Mode::none);

    constexpr runner::TestRecord integration = record.as(runner::TestKind::integration);
    EXPECT_EQ(integration.kind, runner::TestKind::integration);
    EXPECT_STREQ(integration.name, "alone_on_its_line");
    constexpr runner::TestRecord ignored = record.ignore("needs a network");
    EXPECT_TRUE(ignored.ignored);
    EXPECT_STREQ(ignored.ignore_reason, "needs a network");
    EXPECT_EQ(ignored.kind, runner::TestKind::unit);
    constexpr runner::TestRecord expecting = record.expect_failure({runner::ExpectedFailure::Mode::any, nullptr});
    EXPECT_EQ(expecting.expected_failure.mode, runner::ExpectedFailure::Mode::any);
    EXPECT_FALSE(expecting.ignored);
}

}  // namespace
