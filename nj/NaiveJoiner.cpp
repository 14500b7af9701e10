#include "nj/NaiveJoiner.hpp"

NaiveJoiner::NaiveJoiner(std::unique_ptr<PhylipMatrixReader> matrix, ProgressMeter& progress)
    : matrix(std::move(matrix)), progress(progress) {}
std::unique_ptr<JoinTree> NaiveJoiner::computeTree() { return nullptr; }
