// Until the memory-efficient variant lands, its branch builds the same tree with the
// sorted joiner on a full matrix.
#include "app/TreeBuilder.hpp"

std::unique_ptr<JoinTree> runPartialJoiner(int32_t, std::unique_ptr<PhylipMatrixReader>, ProgressMeter& progress) {
    return runSortedJoiner(loadDistanceMatrix(false, nullptr), progress);
}
