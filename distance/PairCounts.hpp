// What one estimator call finds for a pair of aligned sequences: the differences by kind and
// the number of sites both sequences let us compare.
#pragma once

#include <cstdint>

struct PairCounts {
    /// DNA: transitions (A/G, C/T); protein: every differing site.
    uint64_t transitions = 0;
    /// DNA: the other differences; protein: always 0.
    uint64_t transversions = 0;
    /// Sites where both sequences hold a comparable residue.
    uint64_t sites = 0;
};
