/*
 * Picks the pair estimator for an alignment; fastDistance is tested first, so the sequence type
 * affects the choice only when that flag is on.
 */
#include "distance/DistanceEstimate.hpp"

#include <string>

#include "core/Failure.hpp"
#include "distance/bitDistanceGap.hpp"
#include "distance/bitDistanceProtein.hpp"
#include "distance/simpleDistanceCalculator.hpp"

// Flag and type are copied, but the alignment is kept by reference and must outlive the estimator.
DistanceEstimate::DistanceEstimate(const dataloader& alignment)
    : fastDistance(alignment.fastDistance), alignment(alignment), sequenceType(alignment.sequenceType) {}

std::unique_ptr<DistanceEstimate> createEstimator(const dataloader& alignment, const Reporter& reporter) {
    if (!alignment.fastDistance) return std::make_unique<simpleDistanceCalculator>(alignment, reporter);
    if (alignment.sequenceType == DNA) return std::make_unique<bitDistanceGap>(alignment);
    if (alignment.sequenceType == PROTEIN) return std::make_unique<bitDistanceProtein>(alignment);
    failLine("ERROR: Unknown sequence type \"" + std::to_string(alignment.sequenceType) + "\"");
}
