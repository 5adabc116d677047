// Numbers: whole numbers (digits only, the type's whole range, nothing
// around them) and fixed-point numbers.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "text/number.hpp"

namespace {

// Pairs one text with the result expected from each of the two types, where nullopt means the text
// must be refused. The text is a std::string, not a char pointer, so that a case can hold a NUL
// inside it.
struct NumberCase {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> unsigned64;
    std::optional<int> signed32;
};

class WholeNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(WholeNumber, TakesDigitsAloneWithinTheTypesRange) {
    const NumberCase& c = GetParam();
    // Both types read the same text, so one may accept what the other refuses: 2147483648 fits 64
    // unsigned bits but is one past the largest 32-bit int.
    EXPECT_EQ(text::whole_number<std::uint64_t>(c.text), c.unsigned64);
    EXPECT_EQ(text::whole_number<int>(c.text), c.signed32);
}

// The embedded_nul case passes the length 3, since without it the string would end at the NUL and
// read as a valid "1". Its literal is split because "\02" would be a single octal escape. The name
// of a case becomes part of the test's name, so it must be unique here and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, WholeNumber,
    testing::Values(NumberCase{"zero", "0", 0, 0}, NumberCase{"leading_zeros", "007", 7, 7},
                    NumberCase{"int_max", "2147483647", 2147483647, 2147483647},
                    NumberCase{"beyond_int", "2147483648", 2147483648, std::nullopt},
                    NumberCase{"uint64_max", "18446744073709551615", UINT64_MAX, std::nullopt},
                    NumberCase{"beyond_uint64", "18446744073709551616", std::nullopt, std::nullopt},
                    NumberCase{"empty", "", std::nullopt, std::nullopt},
                    NumberCase{"minus", "-1", std::nullopt, std::nullopt},
                    NumberCase{"plus", "+1", std::nullopt, std::nullopt},
                    NumberCase{"leading_space", " 1", std::nullopt, std::nullopt},
                    NumberCase{"trailing_space", "1 ", std::nullopt, std::nullopt},
                    NumberCase{"trailing_letter", "5x", std::nullopt, std::nullopt},
                    NumberCase{"hex", "0x10", std::nullopt, std::nullopt},
                    NumberCase{"embedded_nul", std::string("1\0" "2", 3), std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<NumberCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

struct FixedCase {
    const char* name;
    double value;
    int decimals;
    const char* text;
};

class FixedPoint : public testing::TestWithParam<FixedCase> {};

// As "%.*f" writes them in the C locale, whatever the program's locale.
TEST_P(FixedPoint, WritesAsPrintfInTheCLocale) {
    const FixedCase& c = GetParam();
    EXPECT_EQ(text::fixed(c.value, c.decimals), c.text);
}

// Rounding works on the stored binary value. 12.5 and -2.25 are exact ties and go to the even
// digit, giving 12 and -2.2, while 1.005 is stored slightly below its decimal form and so gives
// 1.00, not 1.01.
INSTANTIATE_TEST_SUITE_P(
    Values, FixedPoint,
    testing::Values(FixedCase{"zero", 0.0, 2, "0.00"}, FixedCase{"negative_zero", -0.0, 1, "0.0"},
                    FixedCase{"no_decimals", 12.5, 0, "12"}, FixedCase{"rounded", 0.6349, 2, "0.63"},
                    FixedCase{"half_below_in_binary", 1.005, 2, "1.00"},
                    FixedCase{"three_places", 12.3456, 3, "12.346"}, FixedCase{"large", 1e6, 1, "1000000.0"},
                    FixedCase{"negative_tie_to_even", -2.25, 1, "-2.2"}),
    [](const testing::TestParamInfo<FixedCase>& i) { return std::string(i.param.name); });

}  // namespace
