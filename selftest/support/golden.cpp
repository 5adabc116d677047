/*
 * Compares program output with stored golden files, or rewrites those files in update mode. Output
 * goes through mask() first, which puts fixed marks in place of varying parts, and then to
 * expect_file(). The files keep '/' in the source paths of failure headers, so header_separators()
 * swaps separators one way before a write and the other way after a read. It recognises headers by
 * the marks mask() leaves, so unmasked text would pass through it unchanged.
 */
#include "selftest/support/golden.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "platform/env.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace golden {

namespace {

bool updating() { return platform::environment_variable("UPDATE_GOLDEN").value_or("") == "1"; }

std::string path_of(const std::string& suite, const std::string& file) {
    return platform::join_path(platform::join_path(GOLDEN_DIR, suite), file);
}

// Swaps `from` for `to` in the source path of every failure header.
std::string header_separators(std::string text, char from, char to) {
    // With '\\' to '/', "panicked at src\a.cpp:<l>:<c>:" becomes "panicked at src/a.cpp:<l>:<c>:".
    // Separators outside these two bounds stay as they are.
    const std::string lead = "panicked at ";
    const std::string tail = ":<l>:<c>:";
    for (auto at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
        const auto begin = at + lead.size();
        const auto end = text.find(tail, begin);
        // The tail must lie on the same line as the lead. Without the line feed test, a header
        // lacking a position, such as one with <unknown>, would pair with the tail of a later
        // header and have everything between them rewritten.
        if (end == std::string::npos || text.find('\n', begin) < end) continue;
        for (auto i = begin; i < end; ++i) {
            if (text[i] == from) text[i] = to;
        }
    }
    return text;
}

// `actual` (masked) against the file; with UPDATE_GOLDEN=1 writes it there
// instead. A file that may be missing stands for empty output.
void expect_file(const std::string& suite, const std::string& file, const std::string& actual, bool may_be_missing) {
    const std::string path = path_of(suite, file);
    if (updating()) {
        const std::string text = header_separators(actual, platform::path_separator, '/');
        // Empty stderr is stored as no file at all. An old .err left in place would make the next
        // comparison fail, so it is removed.
        if (may_be_missing && text.empty()) {
            platform::remove_all(path);
            return;
        }
        ASSERT_TRUE(platform::create_dirs(path_of(suite, "")).ok()) << path;
        auto written = platform::write_file(path, text);
        ASSERT_TRUE(written.ok()) << path << ": " << written.error().describe();
        return;
    }
    std::string expected;
    // Only a file that may be missing skips the read and leaves `expected` empty; for stdout the
    // read is always tried, and its error fails the test.
    if (!(may_be_missing && !platform::exists(path))) {
        auto read = platform::read_file(path);
        ASSERT_TRUE(read.ok()) << path << ": " << read.error().describe() << " (UPDATE_GOLDEN=1 writes it)";
        expected = header_separators(read.value(), '/', platform::path_separator);
    }
    EXPECT_EQ(actual, expected) << "golden file " << path << " (UPDATE_GOLDEN=1 rewrites it)";
}

}  // namespace

std::string mask(const std::string& text) {
    // Static, so the patterns are compiled once. They run in order, each on the result of the one
    // before: "' (7) panicked at a.cpp:12:5:" at a line's end becomes "' (<id>) panicked at
    // a.cpp:<l>:<c>:".
    static const std::pair<std::regex, const char*> masks[] = {
        {std::regex(R"(' \(\d+\) panicked at ([^\n]*):\d+:\d+:\n)"), "' (<id>) panicked at $1:<l>:<c>:\n"},
        {std::regex(R"(' \(\d+\) panicked at <unknown>:)"), "' (<id>) panicked at <unknown>:"},
        {std::regex(R"(finished in \d+\.\d\ds)"), "finished in <s>s"},
        {std::regex(R"#(time="\d+\.\d{3}")#"), "time=\"<t>\""},
        {std::regex(R"(RACE_TOKEN_body_\d+_\d+)"), "<token>"},
        {std::regex(R"(stream_hook_race_\d+_\d+)"), "<name>"},
    };
    std::string s = text;
    for (const auto& [re, with] : masks) s = std::regex_replace(s, re, with);
    static const std::string not_found = platform::Error::os(2).describe();
    for (auto at = s.find(not_found); at != std::string::npos; at = s.find(not_found, at)) {
        s.replace(at, not_found.size(), "<file not found>");
    }
    return s;
}

void expect_outputs(const std::string& suite, const std::string& name, const std::string& out,
                    const std::string& err) {
    // A failed ASSERT in expect_file() returns from that function only, so stderr is still checked
    // or written after stdout has failed.
    expect_file(suite, name + ".out", mask(out), false);
    expect_file(suite, name + ".err", mask(err), true);
}

void expect_stdout(const std::string& suite, const std::string& name, const std::string& out) {
    expect_file(suite, name + ".out", mask(out), false);
}

}  // namespace golden
