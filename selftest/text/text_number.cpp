// Whole numbers: digits only, the type's whole range, nothing around them.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "text/number.hpp"

namespace {

struct NumberCase {
    const char* name;
    std::string text;
    // nullopt, here and in signed32, means that the text must be refused for that type.
    std::optional<std::uint64_t> unsigned64;
    std::optional<int> signed32;
};

class WholeNumber : public testing::TestWithParam<NumberCase> {};

// Parses the same text as both types, so a row may be accepted by one and refused by the other:
// 2147483648 is one over the int maximum and has a value only as uint64_t.
TEST_P(WholeNumber, TakesDigitsAloneWithinTheTypesRange) {
    const NumberCase& c = GetParam();
    EXPECT_EQ(text::whole_number<std::uint64_t>(c.text), c.unsigned64);
    EXPECT_EQ(text::whole_number<int>(c.text), c.signed32);
}

// One past the uint64_t maximum must give nullopt, not wrap round to 0. In embedded_nul the
// literal is split because \02 would be read as a single octal escape; the length 3 keeps the NUL
// and the digit behind it, and the valid 1 in front must not be enough.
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
