// The bit-parallel DNA estimator: compares two sequences 64 sites per 128-bit block using the
// store's 2-bit nucleotide and validity planes, and counts with fields that widen in stages
// (2, 4, 8, 16, 32 bits), each stage running only as many steps as its fields can hold.
#pragma once

#include <cstdint>
#include <vector>

#include "distance/DistanceEstimate.hpp"
#include "distance/Vec128.hpp"

class bitDistanceGap : public DistanceEstimate {
  public:
    explicit bitDistanceGap(const dataloader& alignment);

    /// Over the first 6 * floor(B / 6) blocks (every real site): sites where both hold A, C, G
    /// or T; among them transitions (A/G, C/T) and transversions (the other differences).
    PairCounts* countPair(int32_t i, int32_t j, PairCounts& counts) override;

    /// Blocks per level-0 step, and the most steps each wider field can take.
    static constexpr uint32_t LEVEL0_BLOCKS = 6;
    static constexpr uint64_t LEVEL1_STEPS = 8;
    static constexpr uint64_t LEVEL2_STEPS = 128;
    static constexpr uint64_t LEVEL3_STEPS = 32768;

    uint64_t getLevel0Steps() const { return level0Steps; }
    uint64_t getLevel1Steps() const { return level1Steps; }
    uint64_t getLevel2Steps() const { return level2Steps; }
    uint64_t getTopPasses() const { return topPasses; }

  private:
    struct Triple {
        Vec128 transitions;
        Vec128 transversions;
        Vec128 sites;
    };
    void level0(Triple& out);
    void level1(Triple& acc);
    void level2(Triple& acc);
    void level3(Triple& acc);

    const std::vector<BlockSequence>& bitSequences;
    const std::vector<BlockSequence>& gapMasks;
    const uint32_t sequenceCount;
    const uint32_t sequenceLength;
    const uint32_t blockCount;

    // Scan state of the current call.
    const Block128* nucleotidesI = nullptr;
    const Block128* nucleotidesJ = nullptr;
    const Block128* validI = nullptr;
    const Block128* validJ = nullptr;
    uint64_t cursor = 0;
    uint64_t remaining0 = 0;
    uint64_t remaining1 = 0;
    uint64_t remaining2 = 0;
    uint64_t remainingTop = 0;

    uint64_t level0Steps;
    uint64_t level1Steps;
    uint64_t level2Steps;
    uint64_t topPasses;
};
