#include "distance/Vec128.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {
using Lanes = std::array<uint32_t, 4>;

Vec128 fromLanes(const Lanes& lanes) {
    alignas(16) uint32_t words[4];
    std::memcpy(words, lanes.data(), sizeof words);
    return Vec128::load(words);
}

// The lanes of v, through the only exit Vec128 has: the lane sum of v masked to one lane.
Lanes lanesOf(Vec128 v) {
    Lanes lanes{};
    for (size_t k = 0; k < 4; ++k) {
        Lanes pick{};
        pick[k] = 0xFFFFFFFFu;
        lanes[k] = static_cast<uint32_t>(Vec128::sumLanes32(v & fromLanes(pick)));
    }
    return lanes;
}
} // namespace

TEST(Vec128Test, BuildSelectsTheRequestedForm) {
#if defined(QUORVEX_PORTABLE_SIMD) || !defined(__SSE2__)
    EXPECT_FALSE(vec128UsesSse2);
#else
    EXPECT_TRUE(vec128UsesSse2);
#endif
}

// Lane edges are where an emulation goes wrong: carries into the next lane, shifts pulling in
// the neighbour's bits, and byte comparisons near 0x00, 0x7F, 0x80 and 0xFF.
TEST(Vec128Test, LaneOperationsStayWithinTheirLanes) {
    const Vec128 a = fromLanes({0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0x00000001u});
    const Vec128 b = fromLanes({0x00000001u, 0x80000000u, 0x00000001u, 0xFFFFFFFFu});
    EXPECT_EQ(lanesOf(Vec128::add32(a, b)), (Lanes{0u, 0u, 0x80000000u, 0u}));
    EXPECT_EQ(lanesOf(Vec128::shiftRight32<1>(a)), (Lanes{0x7FFFFFFFu, 0x40000000u, 0x3FFFFFFFu, 0u}));
    EXPECT_EQ(lanesOf(Vec128::shiftRight32<16>(a)), (Lanes{0xFFFFu, 0x8000u, 0x7FFFu, 0u}));
    EXPECT_EQ(lanesOf(Vec128::andNot(b, a)), (Lanes{0xFFFFFFFEu, 0u, 0x7FFFFFFEu, 0u}));
    EXPECT_EQ(Vec128::sumLanes32(a), 0xFFFFFFFFull + 0x80000000ull + 0x7FFFFFFFull + 1ull);

    const Vec128 x = fromLanes({0x00FF7F80u, 0x2D2D2D2Du, 0x01000001u, 0xFFFFFFFFu});
    const Vec128 y = fromLanes({0x00FF7F81u, 0x2D002D2Du, 0x00000001u, 0xFFFFFFFFu});
    EXPECT_EQ(lanesOf(Vec128::equalBytes(x, y)), (Lanes{0xFFFFFF00u, 0xFF00FFFFu, 0x00FFFFFFu, 0xFFFFFFFFu}));
    EXPECT_EQ(lanesOf(Vec128::equalBytes(x, Vec128::everyByte('-'))), (Lanes{0u, 0xFFFFFFFFu, 0u, 0u}));
    EXPECT_EQ(lanesOf(Vec128::every16(0x00FF)), (Lanes{0x00FF00FFu, 0x00FF00FFu, 0x00FF00FFu, 0x00FF00FFu}));
}
