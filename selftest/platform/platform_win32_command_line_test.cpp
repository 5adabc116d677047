// How a child's start is spelled for Windows: argument quoting (checked
// against the system's own splitter) and the merged environment block.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/detail/command_line_win32.hpp"
#include "platform/detail/wide_win32.hpp"

using platform::ErrorKind;
using platform::detail::build_command_line;
using platform::detail::environment_block;
using platform::detail::merge_environment;
using platform::detail::quote_argument;

namespace {

// What CommandLineToArgvW makes of `line`, as UTF-8.
std::vector<std::string> split(const std::string& line) {
    auto wide = platform::detail::to_wide(line, "command line");
    // Failures are thrown because gtest's fatal assertions work only in functions returning void;
    // gtest reports the exception as a failure of the running test.
    if (!wide) throw std::runtime_error(wide.error().describe());
    int n = 0;
    LPWSTR* argv = ::CommandLineToArgvW(wide.value().c_str(), &n);
    if (argv == nullptr) throw std::runtime_error("CommandLineToArgvW failed");
    std::vector<std::string> out;
    // Each string is copied out before the release below: the pointer array and the strings it
    // points to share one allocation, so a single LocalFree ends them all.
    for (int i = 0; i < n; ++i) out.push_back(platform::detail::to_utf8(argv[i]));
    ::LocalFree(argv);
    return out;
}

// One row of the quoting table. `name` becomes the suffix of the test's name, so it must be unique
// in the suite and hold only letters, digits and underscores.
struct QuoteCase {
    const char* name;
    std::string arg;
    std::string quoted;
};

class QuoteArgument : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteArgument, IsSpelledAsExpectedAndSplitsBackToItself) {
    const auto& c = GetParam();
    EXPECT_EQ(quote_argument(c.arg), c.quoted);
    // The argument between two others, so that a quote or backslash leaking
    // across the boundary shows up as a changed neighbour.
    const auto parts = split("prog before " + quote_argument(c.arg) + " after");
    // Comparing the whole list also catches an argument that was split in two, dropped when empty,
    // or merged with a neighbour.
    EXPECT_EQ(parts, (std::vector<std::string>{"prog", "before", c.arg, "after"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteArgument,
    testing::Values(
        QuoteCase{"plain", "abc", "abc"},
        QuoteCase{"empty", "", "\"\""},
        QuoteCase{"space", "a b", "\"a b\""},
        QuoteCase{"only_spaces", "  ", "\"  \""},
        QuoteCase{"tab", "a\tb", "\"a\tb\""},
        QuoteCase{"newline", "a\nb", "\"a\nb\""},
        QuoteCase{"quote", "a\"b", "\"a\\\"b\""},
        QuoteCase{"lone_quote", "\"", "\"\\\"\""},
        QuoteCase{"backslashes_without_blank_stay_bare", "c:\\dir\\", "c:\\dir\\"},
        QuoteCase{"unc", "\\\\server\\share", "\\\\server\\share"},
        QuoteCase{"backslash_before_quote", "a\\\"b", "\"a\\\\\\\"b\""},
        QuoteCase{"two_backslashes_before_quote", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        QuoteCase{"trailing_backslash_with_space", "a b\\", "\"a b\\\\\""},
        QuoteCase{"trailing_backslashes_with_space", "a b\\\\", "\"a b\\\\\\\\\""},
        QuoteCase{"backslashes_inside_stay_single", "a\\\\b c", "\"a\\\\b c\""},
        QuoteCase{"quoted_text", "say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
        QuoteCase{"non_ascii", "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80", "\"gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80\""}),
    [](const testing::TestParamInfo<QuoteCase>& i) { return std::string(i.param.name); });

// The splitter reads the first token by simpler rules than the rest: a quote ends it and a
// backslash never escapes. The path's backslashes therefore stay as they are, while the empty last
// argument needs its pair of quotes to survive.
TEST(BuildCommandLine, ProgramIsQuotedWithoutEscapesAndArgumentsFollow) {
    auto line = build_command_line("C:\\Program Files\\x\\tool.exe", {"a b", ""});
    ASSERT_TRUE(line) << line.error().describe();
    EXPECT_EQ(line.value(), "\"C:\\Program Files\\x\\tool.exe\" \"a b\" \"\"");
    EXPECT_EQ(split(line.value()),
              (std::vector<std::string>{"C:\\Program Files\\x\\tool.exe", "a b", ""}));
}

// With no escape available in the first token, a quote in the program's name cannot be spelled at
// all, so the result is an error and not a line that would name another program.
TEST(BuildCommandLine, ProgramWithAQuoteIsRefused) {
    auto line = build_command_line("a\"b.exe", {});
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind(), ErrorKind::InvalidInput);
}

// `inherited` holds whole NAME=value entries, `changes` separate names and values applied in
// order, so a later pair overrides an earlier one.
struct EnvCase {
    const char* name;
    std::vector<std::wstring> inherited;
    std::vector<std::pair<std::wstring, std::wstring>> changes;
    std::vector<std::wstring> expected;
};

class MergeEnvironment : public testing::TestWithParam<EnvCase> {};

TEST_P(MergeEnvironment, OneEntryPerNameSortedWithoutCase) {
    const auto& c = GetParam();
    auto merged = merge_environment(c.inherited, c.changes);
    ASSERT_TRUE(merged) << merged.error().describe();
    // The order of the entries is compared as well, not just their presence.
    EXPECT_EQ(merged.value(), c.expected);
}

// A replaced entry takes the spelling of the change: Home=old with HOME set to new gives HOME=new.
// A name may begin with '=', so in =C:=C:\dir the name is =C: and the separator is the second '='.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeEnvironment,
    testing::Values(
        EnvCase{"nothing_changed_is_sorted", {L"b=2", L"A=1", L"c=3"}, {}, {L"A=1", L"b=2", L"c=3"}},
        EnvCase{"new_name_added", {L"A=1"}, {{L"B", L"2"}}, {L"A=1", L"B=2"}},
        EnvCase{"later_setting_wins_whatever_the_case",
                {L"PATH=x"},
                {{L"home", L"1"}, {L"HOME", L"2"}},
                {L"HOME=2", L"PATH=x"}},
        EnvCase{"inherited_replaced_by_other_case", {L"Home=old", L"Z=z"}, {{L"HOME", L"new"}}, {L"HOME=new", L"Z=z"}},
        EnvCase{"value_may_hold_equals_and_be_empty", {L"A=1"}, {{L"B", L"x=y"}, {L"C", L""}}, {L"A=1", L"B=x=y", L"C="}},
        EnvCase{"drive_directories_keep_their_names",
                {L"=C:=C:\\dir", L"a=1"},
                {{L"A", L"2"}},
                {L"=C:=C:\\dir", L"A=2"}},
        // '_' sorts after the letters when case is ignored (upper-case
        // order), before them when it is not.
        EnvCase{"underscore_after_letters", {L"_U=1", L"a=1", L"Z=1"}, {}, {L"a=1", L"Z=1", L"_U=1"}},
        EnvCase{"non_ascii_names_ignore_case", {L"\u00e4x=1"}, {{L"\u00c4X", L"2"}}, {L"\u00c4X=2"}}),
    [](const testing::TestParamInfo<EnvCase>& i) { return std::string(i.param.name); });

TEST(MergeEnvironment, BadNamesAreRefused) {
    // Joined with the value, A=B would give A=B=x, which reads back as a variable A holding B=x.
    for (const wchar_t* bad : {L"", L"A=B"}) {
        auto merged = merge_environment({}, {{bad, L"x"}});
        ASSERT_FALSE(merged) << "name: " << platform::detail::to_utf8(bad);
        EXPECT_EQ(merged.error().kind(), ErrorKind::InvalidInput);
    }
}

TEST(EnvironmentBlock, EntriesEndInNulAndTheBlockInAnother) {
    // The length is passed because the literal holds NULs, at the first of which a plain
    // conversion would stop: 3 + 1 + 3 + 1 characters for the entries and 1 for the end make 9.
    EXPECT_EQ(environment_block({L"A=1", L"B=2"}), std::wstring(L"A=1\0B=2\0\0", 9));
    // Without entries there is no entry NUL before the final one, yet the block still has two.
    EXPECT_EQ(environment_block({}), std::wstring(L"\0\0", 2));
}

}  // namespace
