// The plain estimator (option -f): walks two text-form sequences character by character. Its
// rules for unusual letters differ from the bit-parallel estimators' and are kept as they are.
#pragma once

#include <vector>

#include "distance/DistanceEstimate.hpp"

class simpleDistanceCalculator : public DistanceEstimate {
  public:
    /// A pair of a type other than DNA or protein writes an error line to the reporter and counts
    /// nothing; the run goes on.
    explicit simpleDistanceCalculator(const dataloader& alignment,
                                      const Reporter& reporter = standardErrorReporter());

    /// DNA: sites where neither has '-'; A/G, G/A, C/T, T/C are transitions, other differences
    /// with an upper-case A, C, G or T in sequence i transversions (so the rule is not
    /// symmetric). Protein: sites where neither has '-' or '.'; every difference counts.
    PairCounts* countPair(int32_t i, int32_t j, PairCounts& counts) override;

  private:
    const std::vector<TextSequence>& sequences;
    const uint32_t sequenceLength;
    const Reporter& reporter;
};
