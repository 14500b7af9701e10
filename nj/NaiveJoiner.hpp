// Canonical neighbour-joining with a full scan of the matrix for every join: the reference for
// the criterion, the branch lengths and the new distances that every other variant shares.
#pragma once

#include <memory>

#include "app/ProgressMeter.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "tree/JoinTree.hpp"

class NaiveJoiner {
public:
    /// Takes the full-square matrix; reads noNegativeLength and taxonCount from the run settings.
    NaiveJoiner(std::unique_ptr<PhylipMatrixReader> matrix, ProgressMeter& progress);
    std::unique_ptr<JoinTree> computeTree();

private:
    std::unique_ptr<PhylipMatrixReader> matrix;
    ProgressMeter& progress;
};
