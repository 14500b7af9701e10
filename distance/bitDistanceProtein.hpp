// The bit-parallel protein estimator: compares two sequences 16 residues per 128-bit block with
// byte-wise comparisons, counting differences and gap sites in byte counters widened in stages.
#pragma once

#include <cstdint>
#include <vector>

#include "distance/DistanceEstimate.hpp"
#include "distance/Vec128.hpp"

class bitDistanceProtein : public DistanceEstimate {
  public:
    explicit bitDistanceProtein(const dataloader& alignment);

    /// Over the first 8 * floor(B / 8) blocks (every real site): sites where neither stored
    /// byte is '-', and among them the sites whose bytes differ (letter case matters).
    PairCounts* countPair(int32_t i, int32_t j, PairCounts& counts) override;

    /// Blocks per level-0 step, and the most steps each wider field can take.
    static constexpr uint32_t LEVEL0_BLOCKS = 8;
    static constexpr uint64_t LEVEL1_STEPS = 31;
    static constexpr uint64_t LEVEL2_STEPS = 128;
    static constexpr uint64_t TOP_STEPS = 32768;

    uint64_t getLevel0Steps() const { return level0Steps; }
    uint64_t getLevel1Steps() const { return level1Steps; }
    uint64_t getLevel2Steps() const { return level2Steps; }
    uint64_t getTopPasses() const { return topPasses; }

  private:
    struct Pair {
        Vec128 differences;
        Vec128 gaps;
    };
    void level0(Pair& acc);
    void level1(Pair& acc);
    void level2(Pair& acc);

    const std::vector<BlockSequence>& bitSequences;
    const uint32_t sequenceCount;
    const uint32_t sequenceLength;
    const uint32_t blockCount;

    // Scan state of the current call.
    const Block128* residuesI = nullptr;
    const Block128* residuesJ = nullptr;
    uint64_t cursor = 0;
    uint64_t remaining0 = 0;
    uint64_t remaining1 = 0;
    uint64_t remaining2 = 0;
    uint64_t remainingTop = 0;

    uint64_t level0Steps;
    uint64_t level1Steps;
    uint64_t level2Steps;
    uint64_t topPasses;
    uint64_t processedSites;
};
