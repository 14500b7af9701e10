#include "nj/SortedMatrixJoiner.hpp"

SortedMatrixJoiner::SortedMatrixJoiner(std::unique_ptr<PhylipMatrixReader> matrix, int32_t n, ProgressMeter& progress)
    : matrix(std::move(matrix)), n(n), progress(progress) {}
std::unique_ptr<JoinTree> SortedMatrixJoiner::computeTree() { return nullptr; }
