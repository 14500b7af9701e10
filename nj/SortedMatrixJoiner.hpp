// Neighbour-joining whose search walks every row's distances in sorted order and stops a row
// as soon as no later entry can beat the best pair so far (the main algorithm).
#pragma once

#include <cstdint>
#include <memory>

#include "app/ProgressMeter.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "nj/SortedEntry.hpp"
#include "tree/JoinTree.hpp"

class SortedMatrixJoiner {
public:
    /// Takes over the full-square matrix of n taxa; reads noNegativeLength from the run settings.
    SortedMatrixJoiner(std::unique_ptr<PhylipMatrixReader> matrix, int32_t n, ProgressMeter& progress);
    std::unique_ptr<JoinTree> computeTree();

private:
    std::unique_ptr<PhylipMatrixReader> matrix;
    int32_t n;
    ProgressMeter& progress;
};
