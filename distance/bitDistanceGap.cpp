/*
 * Counts transitions, transversions and comparable sites of two encoded sequences many fields at a
 * time. countPair sets the pointers, the cursor and the remaining step counts, then runs level3,
 * which calls down to level0. Each level adds the counts from below into fields twice as wide, and
 * its step limit keeps those fields from overflowing. The progress of a call lives in members, so
 * one object must not serve two threads at once.
 */
#include "distance/bitDistanceGap.hpp"

#include <algorithm>

namespace {
// Each mask keeps the lower half of every field pair: M55 single bits, M33 2-bit fields, and so on
// up to 16 bits.
const Vec128 M55 = Vec128::everyByte(0x55);
const Vec128 M33 = Vec128::everyByte(0x33);
const Vec128 M0F = Vec128::everyByte(0x0F);
const Vec128 M00FF = Vec128::every16(0x00FF);
const Vec128 M0000FFFF = Vec128::everyLane32(0x0000FFFFu);

// Adds neighbouring fields of the given width into fields of twice the width.
template <int Width> inline Vec128 fold(Vec128 x, Vec128 mask) {
    // For Width 2, the bits 1011 hold the counts 2 and 3 and become 0101, which is 5. The mask
    // after the shift removes bits that came from the neighbouring pair.
    return Vec128::add32(x & mask, Vec128::shiftRight32<Width>(x) & mask);
}

inline uint64_t ceilDiv(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}
} // namespace

bitDistanceGap::bitDistanceGap(const dataloader& alignment)
    : DistanceEstimate(alignment), bitSequences(alignment.getBitSequences()),
      gapMasks(alignment.getGapMasks()), sequenceCount(alignment.getSequenceCount()),
      sequenceLength(alignment.getSequenceLength()), blockCount(alignment.getBlockCount()) {
    // Only whole groups of blocks are counted, so blockCount has to be a multiple of
    // LEVEL0_BLOCKS. For 6000 blocks the steps are 1000, 125 and 1.
    level0Steps = blockCount / LEVEL0_BLOCKS;
    level1Steps = ceilDiv(level0Steps, LEVEL1_STEPS);
    level2Steps = ceilDiv(level1Steps, LEVEL2_STEPS);
    // One pass more than needed when level2Steps is a multiple; the spare pass adds nothing.
    topPasses = level2Steps / LEVEL3_STEPS + 1 + (level2Steps % LEVEL3_STEPS != 0 ? 1 : 0);
}

// Six blocks into fresh 4-bit counts (at most 12 per field).
inline void bitDistanceGap::level0(Triple& out) {
    // Three blocks fill a 2-bit field to at most 3, hence the two halves. Folding gives at most 6
    // per half, and their sum of 12 still fits in 4 bits.
    Vec128 half[2][3];
    for (int h = 0; h < 2; ++h) {
        Vec128 ts = Vec128::zero();
        Vec128 tv = Vec128::zero();
        Vec128 st = Vec128::zero();
        for (int b = 0; b < 3; ++b) {
            const uint64_t block = cursor + static_cast<uint64_t>(h * 3 + b);
            const Vec128 x = Vec128::load(&nucleotidesI[block]) ^ Vec128::load(&nucleotidesJ[block]);
            const Vec128 v = Vec128::load(&validI[block]) & Vec128::load(&validJ[block]);
            // The high-bit difference moved onto the field's low bit.
            const Vec128 high = Vec128::shiftRight32<1>(x) & M55;
            // A differing high bit means a transversion, whatever the low bit does; a difference
            // in the low bit alone is a transition. Codes 01 and 11 differ by 10, a transversion;
            // 00 and 01 differ by 01, a transition.
            tv = Vec128::add32(tv, high & v);
            ts = Vec128::add32(ts, Vec128::andNot(high, x & M55) & v);
            // The mask itself is added, so a valid site must be stored as 01; a set high bit would
            // overflow the field.
            st = Vec128::add32(st, v);
        }
        half[h][0] = fold<2>(ts, M33);
        half[h][1] = fold<2>(tv, M33);
        half[h][2] = fold<2>(st, M33);
    }
    // The next level0 call continues from here, whichever level1 step makes it.
    cursor += LEVEL0_BLOCKS;
    out.transitions = Vec128::add32(half[0][0], half[1][0]);
    out.transversions = Vec128::add32(half[0][1], half[1][1]);
    out.sites = Vec128::add32(half[0][2], half[1][2]);
}

// Up to 8 level-0 steps into 8-bit fields (at most 192).
inline void bitDistanceGap::level1(Triple& acc) {
    const uint64_t k = std::min(remaining0, LEVEL1_STEPS);
    for (uint64_t s = 0; s < k; ++s) {
        Triple x;
        level0(x);
        acc.transitions = Vec128::add32(acc.transitions, fold<4>(x.transitions, M0F));
        acc.transversions = Vec128::add32(acc.transversions, fold<4>(x.transversions, M0F));
        acc.sites = Vec128::add32(acc.sites, fold<4>(x.sites, M0F));
    }
    remaining0 -= k;
}

// Up to 128 level-1 steps into 16-bit fields (at most 49152).
inline void bitDistanceGap::level2(Triple& acc) {
    const uint64_t k = std::min(remaining1, LEVEL2_STEPS);
    for (uint64_t s = 0; s < k; ++s) {
        // Starts from zero in each step, since 8-bit fields that may already hold 192 have no room
        // for another level1 run.
        Triple x{Vec128::zero(), Vec128::zero(), Vec128::zero()};
        level1(x);
        acc.transitions = Vec128::add32(acc.transitions, fold<8>(x.transitions, M00FF));
        acc.transversions = Vec128::add32(acc.transversions, fold<8>(x.transversions, M00FF));
        acc.sites = Vec128::add32(acc.sites, fold<8>(x.sites, M00FF));
    }
    remaining1 -= k;
}

// Up to 32768 level-2 steps into 32-bit fields (at most 3221225472).
inline void bitDistanceGap::level3(Triple& acc) {
    const uint64_t k = std::min(remaining2, LEVEL3_STEPS);
    for (uint64_t s = 0; s < k; ++s) {
        Triple x{Vec128::zero(), Vec128::zero(), Vec128::zero()};
        level2(x);
        acc.transitions = Vec128::add32(acc.transitions, fold<16>(x.transitions, M0000FFFF));
        acc.transversions = Vec128::add32(acc.transversions, fold<16>(x.transversions, M0000FFFF));
        acc.sites = Vec128::add32(acc.sites, fold<16>(x.sites, M0000FFFF));
    }
    remaining2 -= k;
}

PairCounts* bitDistanceGap::countPair(int32_t i, int32_t j, PairCounts& counts) {
    // Everything the levels consume is reset here, so calls do not depend on the pair before.
    nucleotidesI = bitSequences[static_cast<size_t>(i)].data();
    nucleotidesJ = bitSequences[static_cast<size_t>(j)].data();
    validI = gapMasks[static_cast<size_t>(i)].data();
    validJ = gapMasks[static_cast<size_t>(j)].data();
    cursor = 0;
    remaining0 = level0Steps;
    remaining1 = level1Steps;
    remaining2 = level2Steps;
    remainingTop = topPasses;
    uint64_t transitions = 0;
    uint64_t transversions = 0;
    uint64_t sites = 0;
    for (; remainingTop > 0; --remainingTop) {
        if (remaining2 == 0) break; // the passes after the work is used up add nothing
        Triple acc{Vec128::zero(), Vec128::zero(), Vec128::zero()};
        level3(acc);
        // Four lanes of up to 3221225472 exceed 32 bits together, so the totals are 64-bit.
        transitions += Vec128::sumLanes32(acc.transitions);
        transversions += Vec128::sumLanes32(acc.transversions);
        sites += Vec128::sumLanes32(acc.sites);
    }
    counts.transitions = transitions;
    counts.transversions = transversions;
    counts.sites = sites;
    return &counts;
}
