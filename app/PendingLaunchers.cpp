// Until the memory-efficient and disk variants land, their branches build the same tree with the
// sorted joiner on a full matrix.
#include "app/TreeBuilder.hpp"

std::unique_ptr<JoinTree> runPartialJoiner(int32_t, std::unique_ptr<PhylipMatrixReader>, ProgressMeter& progress) {
    return runSortedJoiner(loadDistanceMatrix(false, nullptr), progress);
}

std::unique_ptr<JoinTree> runDiskJoiner(int32_t, dataloader* loader, ProgressMeter& progress) {
    return runSortedJoiner(loadDistanceMatrix(false, loader), progress);
}
