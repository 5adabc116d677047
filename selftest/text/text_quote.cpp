/*
 * Drives text::quoted and text::count_occurrences from tables of named cases, and checks the
 * Unicode range tables themselves. Each case table feeds one parameterised test, and a case's name
 * becomes part of the test's name, so names must be unique within their table and hold only
 * letters, digits and underscores. The range check looks at the lookup data directly, so a badly
 * ordered table fails there and not just through a quoted example that happens to hit it. A last
 * test counts matches in a large generated text.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>

#include "text/quote.hpp"
#include "text/utf8.hpp"
#include "unicode/tables.hpp"

namespace {

using namespace std::string_view_literals;

struct QuoteCase {
    const char* name;
    // The sv literals take their length from the literal, not from a terminator, so "a\0b"sv keeps
    // all three bytes.
    std::string_view input;
    std::string_view expected;  // without the surrounding double quotes
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes. It has to stay in the namespace of its type.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

// Escaping goes by code point, not by whole grapheme: in variation_selector_16 the base character
// stays and only the mark behind it is escaped. The last case splits its literal so that b is not
// read as another hex digit of \xFF.
const QuoteCase quote_cases[] = {
    {"empty", ""sv, ""sv},
    {"plain_ascii", "stream ok"sv, "stream ok"sv},
    {"space_itself", " "sv, " "sv},
    {"single_quote_itself", "it's"sv, "it's"sv},

    // The short escapes.
    {"nul", "a\0b"sv, "a\\0b"sv},
    {"tab", "\t"sv, "\\t"sv},
    {"line_feed", "\n"sv, "\\n"sv},
    {"carriage_return", "\r"sv, "\\r"sv},
    {"double_quote", "say \"hi\""sv, "say \\\"hi\\\""sv},
    {"backslash", "C:\\dir"sv, "C:\\\\dir"sv},

    // Not printable: hex, lowercase, no leading zeros.
    {"other_control_c0", "\x01"sv, "\\u{1}"sv},
    {"escape", "\x1b[0m"sv, "\\u{1b}[0m"sv},
    {"delete", "\x7f"sv, "\\u{7f}"sv},
    {"control_c1_nel", "\xC2\x85"sv, "\\u{85}"sv},
    {"soft_hyphen_cf", "\xC2\xAD"sv, "\\u{ad}"sv},
    {"no_break_space_zs", "\xC2\xA0"sv, "\\u{a0}"sv},
    {"ideographic_space_zs", "\xE3\x80\x80"sv, "\\u{3000}"sv},
    {"zero_width_space_cf", "\xE2\x80\x8B"sv, "\\u{200b}"sv},
    {"line_separator_zl", "\xE2\x80\xA8"sv, "\\u{2028}"sv},
    {"paragraph_separator_zp", "\xE2\x80\xA9"sv, "\\u{2029}"sv},
    {"private_use_co", "\xEE\x80\x80"sv, "\\u{e000}"sv},
    {"unassigned_cn", "\xCD\xB8"sv, "\\u{378}"sv},
    {"noncharacter_last_code_point", "\xF4\x8F\xBF\xBF"sv, "\\u{10ffff}"sv},

    // Grapheme-extending marks are escaped even though they are printable.
    {"combining_acute", "e\xCC\x81"sv, "e\\u{301}"sv},
    {"variation_selector_16", "\xE2\x9D\xA4\xEF\xB8\x8F"sv, "\xE2\x9D\xA4\\u{fe0f}"sv},
    // A spacing mark that does not extend graphemes stays itself.
    {"devanagari_visarga_mc", "\xE0\xA4\x83"sv, "\xE0\xA4\x83"sv},

    // Everything else, non-ASCII included, is itself.
    {"latin_letter", "caf\xC3\xA9"sv, "caf\xC3\xA9"sv},
    {"cjk", "\xE6\x97\xA5\xE6\x9C\xAC"sv, "\xE6\x97\xA5\xE6\x9C\xAC"sv},
    {"emoji", "\xF0\x9F\x98\x80"sv, "\xF0\x9F\x98\x80"sv},
    {"replacement_character", "\xEF\xBF\xBD"sv, "\xEF\xBF\xBD"sv},

    {"multi_line_on_one_line", "first line\r\nsecond\t\"x\"\n\n"sv,
     "first line\\r\\nsecond\\t\\\"x\\\"\\n\\n"sv},
    // Invalid input is not expected; it shows as decode_lossy would make it.
    {"invalid_byte_as_replacement", "a\xFF" "b"sv, "a\xEF\xBF\xBD" "b"sv},
};

class QuoteTable : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTable, WritesEachCharacterByItsRule) {
    const QuoteCase& c = GetParam();
    const std::string out = text::quoted(c.input);
    std::string want = "\"";
    want += c.expected;
    want += '"';
    EXPECT_EQ(out, want);
    // This holds for the invalid input too, whose \xFF has become U+FFFD by now.
    EXPECT_TRUE(text::is_valid_utf8(out));
}

INSTANTIATE_TEST_SUITE_P(Cases, QuoteTable, testing::ValuesIn(quote_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The lookups binary-search the tables, which is only right while each one is
// sorted with ranges that neither overlap nor touch.
TEST(UnicodeTables, AreSortedDisjointRanges) {
    // A failed ASSERT_GT leaves only the lambda, so an empty first table does not keep the second
    // from being checked.
    auto check = [](const auto& table) {
        ASSERT_GT(std::size(table), 0u);
        for (std::size_t i = 0; i < std::size(table); ++i) {
            EXPECT_LE(table[i].first, table[i].last) << i;
            EXPECT_LE(table[i].last, 0x10FFFFu) << i;
            if (i > 0) {
                // The + 1 demands a gap: after a range ending at 7, one that starts at 8 fails,
                // since 8 > 8 is false, and belongs merged into it; a start at 9 passes.
                EXPECT_GT(table[i].first, table[i - 1].last + 1) << i;
            }
        }
    };
    check(unicode::not_printable);
    check(unicode::grapheme_extend);
}

struct CountCase {
    const char* name;
    std::string_view haystack;
    std::string_view needle;
    std::size_t expected;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

// An empty needle counts as 0, not as a match at each position. In overlapping_pattern, aba
// matches at 0, the search goes on at 3 and finds the next at 4, so the overlapping match at 2 is
// not counted.
const CountCase count_cases[] = {
    {"empty_needle", "abc"sv, ""sv, 0},
    {"empty_both", ""sv, ""sv, 0},
    {"empty_haystack", ""sv, "a"sv, 0},
    {"none", "hello world"sv, "xyz"sv, 0},
    {"one", "say RACE_TOKEN_1 now"sv, "RACE_TOKEN_1"sv, 1},
    {"several", "ab ab ab"sv, "ab"sv, 3},
    {"overlapping_run", "aaaaaaa"sv, "aaa"sv, 2},
    {"overlapping_pattern", "abababa"sv, "aba"sv, 2},
    {"at_both_ends", "tok middle tok"sv, "tok"sv, 2},
    {"whole_text", "token"sv, "token"sv, 1},
    {"needle_longer", "ab"sv, "abc"sv, 0},
    {"case_sensitive", "Token token TOKEN"sv, "token"sv, 1},
    {"inside_longer_token", "RACE_TOKEN_12\nRACE_TOKEN_1\n"sv, "RACE_TOKEN_1"sv, 2},
    {"bytes_with_nul", "a\0b a\0b"sv, "\0b"sv, 2},
    {"non_ascii", "\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC"sv, "\xE6\x9C\xAC"sv, 2},
};

class CountTable : public testing::TestWithParam<CountCase> {};

TEST_P(CountTable, CountsNonOverlappingFromTheLeft) {
    const CountCase& c = GetParam();
    EXPECT_EQ(text::count_occurrences(c.haystack, c.needle), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CountTable, testing::ValuesIn(count_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Many near-misses sharing the needle's prefix, with a few real matches among
// them, as a listener's output of similar token lines would look.
TEST(Count, FindsFewMatchesAmongManyNearMisses) {
    const std::string needle = "RACE_TOKEN_body_42_1700000000";
    std::string haystack;
    for (int i = 0; i < 20000; ++i) {
        // i % 9 + 1 runs from 1 to 9 and never gives 0, the needle's last digit, so each generated
        // line agrees with the needle up to its last character and fails only there.
        haystack += "RACE_TOKEN_body_42_170000000" + std::to_string(i % 9 + 1) + "\n";
        if (i == 0 || i == 12345 || i == 19999) {
            // The needle goes in after the first line, once further on and at the very end, so a
            // match that ends with the haystack is covered too.
            haystack += needle;
        }
    }
    EXPECT_EQ(text::count_occurrences(haystack, needle), 3u);
}

}  // namespace
