#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace {

using namespace std::string_view_literals;

// U+FFFD as UTF-8, spelled short so the expectations stay readable.
#define R "\xEF\xBF\xBD"

struct DecodeCase {
    const char* name;
    std::string_view input;
    std::string_view expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

const DecodeCase decode_cases[] = {
    // Valid input, including every length boundary, comes back unchanged.
    {"empty", ""sv, ""sv},
    {"ascii", "hello, world"sv, "hello, world"sv},
    {"nul_is_valid", "a\0b"sv, "a\0b"sv},
    {"two_byte", "caf\xC3\xA9"sv, "caf\xC3\xA9"sv},
    {"three_byte", "\xE6\x97\xA5\xE6\x9C\xAC"sv, "\xE6\x97\xA5\xE6\x9C\xAC"sv},
    {"four_byte", "\xF0\x9F\x98\x80"sv, "\xF0\x9F\x98\x80"sv},
    {"boundaries_1_2", "\x7F\xC2\x80\xDF\xBF"sv, "\x7F\xC2\x80\xDF\xBF"sv},
    {"boundaries_3", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"sv,
     "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"sv},
    {"boundaries_4", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv},
    {"replacement_char_itself", "a" R "b"sv, "a" R "b"sv},

    // Truncated sequences: the lead and the continuations that fit are one subpart.
    {"truncated_2_at_end", "a\xC3"sv, "a" R ""sv},
    {"truncated_2_before_ascii", "\xC3z"sv, R "z"sv},
    {"truncated_3_one_cont", "\xE2\x82"sv, R ""sv},
    {"truncated_3_lead_only", "\xE2z"sv, R "z"sv},
    {"truncated_4_two_conts", "\xF0\x9F\x98"sv, R ""sv},
    {"truncated_4_before_valid", "\xF0\x9F\xC3\xA9"sv, R "\xC3\xA9"sv},
    {"truncated_then_truncated", "\xE2\x82\xE2\x82"sv, R R ""sv},

    // Overlongs: the lead cannot start a valid sequence with that next byte,
    // so every byte is its own subpart.
    {"overlong_2", "\xC0\x80"sv, R R ""sv},
    {"overlong_2_c1", "\xC1\xBF"sv, R R ""sv},
    {"overlong_3", "\xE0\x80\x80"sv, R R R ""sv},
    {"overlong_3_high", "\xE0\x9F\xBF"sv, R R R ""sv},
    {"overlong_4", "\xF0\x80\x80\x80"sv, R R R R ""sv},
    {"overlong_4_high", "\xF0\x8F\xBF\xBF"sv, R R R R ""sv},

    // Surrogates and values above U+10FFFF.
    {"surrogate_high", "\xED\xA0\x80"sv, R R R ""sv},
    {"surrogate_low", "\xED\xBF\xBF"sv, R R R ""sv},
    {"above_max", "\xF4\x90\x80\x80"sv, R R R R ""sv},
    {"lead_f5", "\xF5\x80\x80\x80"sv, R R R R ""sv},
    {"lead_f8_five_bytes", "\xF8\x88\x80\x80\x80"sv, R R R R R ""sv},
    {"bytes_fe_ff", "\xFE\xFF"sv, R R ""sv},

    // Stray continuation bytes.
    {"stray_continuation", "\x80"sv, R ""sv},
    {"stray_continuations", "a\x80\xBF" "b"sv, "a" R R "b"sv},
    {"continuation_after_complete", "\xC3\xA9\xA9"sv, "\xC3\xA9" R ""sv},

    // The examples of the Unicode standard's chapter 3 and the W3C decoder.
    {"unicode_mixed", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d"sv,
     "a" R R R "b" R "c" R R "d"sv},
    {"unicode_table_3_8", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41"sv, R R R R R R R R "A"sv},
    {"unicode_table_3_9", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41"sv, R R R R R R R R "A"sv},
    {"unicode_table_3_10", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42"sv, R R R R R "A" R R "B"sv},
    {"unicode_table_3_11", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41"sv, R R R R "A"sv},
};

class Utf8Table : public testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Table, DecodeLossyReplacesEachMaximalSubpart) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(text::decode_lossy(c.input), c.expected);
}

TEST_P(Utf8Table, ValidExactlyWhenDecodingChangesNothing) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(text::is_valid_utf8(c.input), c.input == c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Table, testing::ValuesIn(decode_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The ASCII fast path reads eight bytes at a time: a bad byte or a multi-byte
// character must be found at every offset around a word boundary.
TEST(Utf8, FindsFaultsAtEveryOffsetOfTheAsciiFastPath) {
    for (std::size_t prefix = 0; prefix <= 24; ++prefix) {
        const std::string ascii(prefix, 'x');
        SCOPED_TRACE(prefix);

        EXPECT_FALSE(text::is_valid_utf8(ascii + "\xFF" + ascii));
        EXPECT_EQ(text::decode_lossy(ascii + "\xFF" + ascii), ascii + R + ascii);

        EXPECT_FALSE(text::is_valid_utf8(ascii + "\xE2\x82"));
        EXPECT_EQ(text::decode_lossy(ascii + "\xE2\x82"), ascii + R);

        const std::string valid = ascii + "\xE2\x82\xAC" + ascii + "\xF0\x9F\x98\x80";
        EXPECT_TRUE(text::is_valid_utf8(valid));
        EXPECT_EQ(text::decode_lossy(valid), valid);
    }
}

TEST(Utf8, LargeTextKeepsEveryValidByteAroundScatteredFaults) {
    std::string input;
    std::string expected;
    for (int i = 0; i < 10000; ++i) {
        input += "line " + std::to_string(i) + " caf\xC3\xA9\n";
        expected += "line " + std::to_string(i) + " caf\xC3\xA9\n";
        if (i % 1000 == 999) {
            input += "\xED\xA0\x80";
            expected += R R R;
        }
    }
    EXPECT_FALSE(text::is_valid_utf8(input));
    EXPECT_EQ(text::decode_lossy(input), expected);
    EXPECT_TRUE(text::is_valid_utf8(expected));
}

// Cut at a character's start, never inside one, in both directions.
TEST(Utf8, PrefixAndSuffixNeverCutACharacter) {
    const std::string s = "ab\xC3\xA9" "c\xF0\x9F\x98\x80";  // a b é c 😀
    const std::pair<std::size_t, std::string> prefixes[] = {
        {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab\xC3\xA9"}, {6, "ab\xC3\xA9" "c"}, {8, "ab\xC3\xA9" "c"}, {9, s}, {99, s}};
    for (const auto& [size, expected] : prefixes) EXPECT_EQ(text::utf8_prefix(s, size), expected) << size;
    const std::pair<std::size_t, std::string> suffixes[] = {
        {0, ""}, {3, ""}, {4, "\xF0\x9F\x98\x80"}, {5, "c\xF0\x9F\x98\x80"}, {6, "c\xF0\x9F\x98\x80"},
        {9, s}, {99, s}};
    for (const auto& [size, expected] : suffixes) EXPECT_EQ(text::utf8_suffix(s, size), expected) << size;
}

#undef R

}  // namespace
