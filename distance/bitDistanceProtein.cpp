#include "distance/bitDistanceProtein.hpp"

#include <algorithm>

namespace {
const Vec128 GAP_PATTERN = Vec128::everyByte('-');
const Vec128 M01 = Vec128::everyByte(0x01);
const Vec128 M00FF = Vec128::every16(0x00FF);
const Vec128 M0000FFFF = Vec128::everyLane32(0x0000FFFFu);

// Adds neighbouring fields of the given width into fields of twice the width.
template <int Width> inline Vec128 fold(Vec128 x, Vec128 mask) {
    return Vec128::add32(x & mask, Vec128::shiftRight32<Width>(x) & mask);
}

inline uint64_t ceilDiv(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}
} // namespace

bitDistanceProtein::bitDistanceProtein(const dataloader& alignment)
    : DistanceEstimate(alignment), bitSequences(alignment.getBitSequences()),
      sequenceCount(alignment.getSequenceCount()), sequenceLength(alignment.getSequenceLength()),
      blockCount(alignment.getBlockCount()) {
    level0Steps = blockCount / LEVEL0_BLOCKS;
    level1Steps = ceilDiv(level0Steps, LEVEL1_STEPS);
    level2Steps = ceilDiv(level1Steps, LEVEL2_STEPS);
    topPasses = ceilDiv(level2Steps, TOP_STEPS);
    processedSites = 128 * level0Steps;
}

// Eight blocks added into byte counters (at most 8 per byte per step).
inline void bitDistanceProtein::level0(Pair& acc) {
    for (uint32_t b = 0; b < LEVEL0_BLOCKS; ++b) {
        const Vec128 x = Vec128::load(&residuesI[cursor + b]);
        const Vec128 y = Vec128::load(&residuesJ[cursor + b]);
        const Vec128 gap = Vec128::equalBytes(x, GAP_PATTERN) | Vec128::equalBytes(y, GAP_PATTERN);
        const Vec128 g = gap & M01;
        const Vec128 differ = Vec128::andNot(Vec128::equalBytes(x, y), M01);
        acc.gaps = Vec128::add32(acc.gaps, g);
        acc.differences = Vec128::add32(acc.differences, Vec128::andNot(g, differ));
    }
    cursor += LEVEL0_BLOCKS;
}

// Up to 31 level-0 steps in bytes (at most 248), folded into 16-bit fields.
inline void bitDistanceProtein::level1(Pair& acc) {
    const uint64_t k = std::min(remaining0, LEVEL1_STEPS);
    Pair bytes{Vec128::zero(), Vec128::zero()};
    for (uint64_t s = 0; s < k; ++s)
        level0(bytes);
    remaining0 -= k;
    acc.differences = Vec128::add32(acc.differences, fold<8>(bytes.differences, M00FF));
    acc.gaps = Vec128::add32(acc.gaps, fold<8>(bytes.gaps, M00FF));
}

// Up to 32768 passes of up to 128 level-1 steps (16-bit fields, at most 63488 each), folded
// into 32-bit fields.
inline void bitDistanceProtein::level2(Pair& acc) {
    const uint64_t passes = std::min(remaining2, TOP_STEPS);
    for (uint64_t p = 0; p < passes; ++p) {
        const uint64_t k = std::min(remaining1, LEVEL2_STEPS);
        Pair wide{Vec128::zero(), Vec128::zero()};
        for (uint64_t s = 0; s < k; ++s)
            level1(wide);
        remaining1 -= k;
        acc.differences = Vec128::add32(acc.differences, fold<16>(wide.differences, M0000FFFF));
        acc.gaps = Vec128::add32(acc.gaps, fold<16>(wide.gaps, M0000FFFF));
    }
    remaining2 -= passes;
}

PairCounts* bitDistanceProtein::countPair(int32_t i, int32_t j, PairCounts& counts) {
    residuesI = bitSequences[static_cast<size_t>(i)].data();
    residuesJ = bitSequences[static_cast<size_t>(j)].data();
    cursor = 0;
    remaining0 = level0Steps;
    remaining1 = level1Steps;
    remaining2 = level2Steps;
    uint64_t differences = 0;
    uint64_t gaps = 0;
    for (remainingTop = topPasses; remainingTop > 0; --remainingTop) {
        Pair acc{Vec128::zero(), Vec128::zero()};
        level2(acc);
        differences += Vec128::sumLanes32(acc.differences);
        gaps += Vec128::sumLanes32(acc.gaps);
    }
    counts.transitions = differences;
    counts.transversions = 0;
    // Every filler site is a gap site, so it drops out here.
    counts.sites = processedSites - gaps;
    return &counts;
}
