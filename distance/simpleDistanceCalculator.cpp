/*
 * Counts sites and differences for a pair by walking both text sequences in step, with a separate
 * loop for each sequence type. The sequences and the reporter are held by reference, so both must
 * outlive this object; countPair keeps no state between calls.
 */
#include "distance/simpleDistanceCalculator.hpp"

#include <ostream>

simpleDistanceCalculator::simpleDistanceCalculator(const dataloader& alignment, const Reporter& reporter)
    : DistanceEstimate(alignment), sequences(alignment.getSequences()),
      sequenceLength(alignment.getSequenceLength()), reporter(reporter) {}

PairCounts* simpleDistanceCalculator::countPair(int32_t i, int32_t j, PairCounts& counts) {
    // The loops below only increment, so a reused struct has to start from zero.
    counts = PairCounts{};
    const char* a = sequences[static_cast<size_t>(i)].data();
    const char* b = sequences[static_cast<size_t>(j)].data();
    if (sequenceType == DNA) {
        for (uint32_t k = 0; k < sequenceLength; ++k) {
            const char x = a[k];
            const char y = b[k];
            if (x == '-' || y == '-') continue;
            ++counts.sites;
            if (x == y) continue;
            // With x = 'A' and y = 'N' this adds a transversion; with x = 'N' and y = 'A' the site
            // counts but neither difference does.
            if ((x == 'A' && y == 'G') || (x == 'G' && y == 'A') || (x == 'C' && y == 'T') ||
                (x == 'T' && y == 'C'))
                ++counts.transitions;
            else if (x == 'A' || x == 'C' || x == 'G' || x == 'T')
                ++counts.transversions;
        }
    } else if (sequenceType == PROTEIN) {
        for (uint32_t k = 0; k < sequenceLength; ++k) {
            const char x = a[k];
            const char y = b[k];
            if (x == '.' || x == '-' || y == '.' || y == '-') continue;
            ++counts.sites;
            if (x != y) ++counts.transitions;
        }
    } else {
        // The store only produces DNA and protein; the counts stay 0 and the run goes on.
        reporter.stream() << "ERROR: simpleDistanceCalculator - unkown sequence type \"" << sequenceType
                          << "\"" << std::endl;
    }
    return &counts;
}
