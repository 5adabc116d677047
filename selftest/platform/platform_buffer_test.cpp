// The growable byte buffer: content survives every kind of growth, small
// (heap) and large (its own mapping, where the platform has one).
#include <gtest/gtest.h>

#include <string>

#include "platform/buffer.hpp"

namespace {

// A recognisable pattern, so a lost or shifted byte shows.
std::string pattern(std::size_t n, std::size_t seed) {
    std::string s(n, '\0');
    // Steps seven letters per byte; 7 and 26 share no factor, so the pattern repeats only after 26
    // bytes. Seed 0 starts a, h, o and seed 1 starts b, i, p, so neighbouring pieces differ.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

struct GrowthCase {
    const char* what;
    std::size_t piece;
    std::size_t pieces;
};

class ByteBufferGrowth : public testing::TestWithParam<GrowthCase> {};

TEST_P(ByteBufferGrowth, KeepsEveryByteInOrder) {
    const GrowthCase& c = GetParam();
    platform::ByteBuffer buffer;
    std::string expected;
    for (std::size_t i = 0; i < c.pieces; ++i) {
        const std::string piece = pattern(c.piece, i);
        buffer.append(piece);
        expected += piece;
        ASSERT_EQ(buffer.size(), expected.size()) << c.what;
    }
    // Compared as a plain truth value, because EXPECT_EQ would print both contents, which reach 20
    // MiB here.
    EXPECT_TRUE(buffer.view() == expected) << c.what;
}

// The third case appends one byte more than 64 KiB a hundred times, 6553700 bytes in all; the last
// reaches 20 MiB in a single append.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteBufferGrowth,
    testing::Values(GrowthCase{"single bytes", 1, 10000},
                    GrowthCase{"lines", 101, 2000},
                    GrowthCase{"across the switch to a mapping", 65537, 100},
                    GrowthCase{"large pieces", 3 << 20, 5},
                    GrowthCase{"one piece larger than every doubling so far", 20 << 20, 1}));

TEST(ByteBuffer, EmptyAppendsChangeNothing) {
    platform::ByteBuffer buffer;
    buffer.append("");
    EXPECT_EQ(buffer.size(), 0U);
    EXPECT_TRUE(buffer.view().empty());
}

TEST(ByteBuffer, MovingHandsOverTheContent) {
    platform::ByteBuffer a;
    const std::string big = pattern(5 << 20, 3);
    a.append(big);
    platform::ByteBuffer b = std::move(a);
    EXPECT_EQ(a.size(), 0U);
    EXPECT_TRUE(b.view() == big);
    platform::ByteBuffer c;
    c.append("small");
    // The target already holds "small", which must give way entirely to the moved content. The
    // append that follows shows that the buffer can still grow.
    c = std::move(b);
    EXPECT_TRUE(c.view() == big);
    c.append("!");
    EXPECT_EQ(c.view().back(), '!');
}

}  // namespace
