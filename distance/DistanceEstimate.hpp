// The per-pair estimator interface: an estimator compares two aligned sequences of the store and
// counts differences and comparable sites; an evolution model then makes a distance of them.
#pragma once

#include <cstdint>
#include <memory>

#include "core/Reporter.hpp"
#include "distance/PairCounts.hpp"
#include "input/dataloader.hpp"

class DistanceEstimate {
  public:
    explicit DistanceEstimate(const dataloader& alignment);
    virtual ~DistanceEstimate() = default;
    DistanceEstimate(const DistanceEstimate&) = delete;
    DistanceEstimate& operator=(const DistanceEstimate&) = delete;

    /// Fills counts for sequences i and j (0-based, i may equal j) and returns it. Allocates
    /// nothing. One instance serves one thread at a time.
    virtual PairCounts* countPair(int32_t i, int32_t j, PairCounts& counts) = 0;

  protected:
    const bool fastDistance;
    const dataloader& alignment;
    const SequenceType sequenceType;
};

/// The estimator for the alignment: the plain calculator when its fastDistance copy is off, else
/// the bit-parallel one of its sequence type. Any other type throws a Failure with
/// "ERROR: Unknown sequence type \"<number>\"".
/// The plain calculator writes its line for a pair of an unknown type to the reporter.
std::unique_ptr<DistanceEstimate> createEstimator(const dataloader& alignment,
                                                  const Reporter& reporter = standardErrorReporter());
