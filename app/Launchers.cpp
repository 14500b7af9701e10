#include <iostream>

#include "app/Messages.hpp"
#include "app/RunSettings.hpp"
#include "app/TreeBuilder.hpp"
#include "core/Failure.hpp"
#include "distance/DistanceMatrixBuilder.hpp"
#include "nj/DiskMatrixLoader.hpp"
#include "nj/DiskSortedJoiner.hpp"
#include "nj/NaiveJoiner.hpp"
#include "nj/PartialSortedJoiner.hpp"
#include "nj/SortedMatrixJoiner.hpp"

std::unique_ptr<PhylipMatrixReader> loadDistanceMatrix(bool half, dataloader* loader) {
    if (loader) {
        verboseText("Computing distance matrix... \n");
        std::unique_ptr<DistanceMatrixResult> result = buildDistanceMatrix(false, std::cout, false, *loader);
        auto matrix = std::make_unique<PhylipMatrixReader>(half, result->names, std::move(result->rows));
        matrix->keepLowerTriangle();
        return matrix;
    }
    auto matrix = std::make_unique<PhylipMatrixReader>(settings.inputFile, settings.taxonCount, half);
    verboseText("Reading distance matrix... \n");
    matrix->read();
    requireDistancesFitSingleSums(matrix->largestMagnitude, settings.taxonCount);
    return matrix;
}

std::unique_ptr<JoinTree> runSortedJoiner(std::unique_ptr<PhylipMatrixReader> matrix,
                                          ProgressMeter& progress) {
    verboseText("Computing phylogetic tree... \n");
    SortedMatrixJoiner joiner(std::move(matrix), settings.taxonCount, progress);
    return joiner.computeTree();
}

std::unique_ptr<JoinTree> runNaiveJoiner(std::unique_ptr<PhylipMatrixReader> matrix,
                                         ProgressMeter& progress) {
    NaiveJoiner joiner(std::move(matrix), progress);
    return joiner.computeTree();
}

std::unique_ptr<JoinTree> runPartialJoiner(int32_t columns, std::unique_ptr<PhylipMatrixReader> matrix,
                                           ProgressMeter& progress) {
    verboseText("Computing phylogetic tree... \n");
    PartialSortedJoiner joiner(std::move(matrix), columns, progress);
    return joiner.computeTree();
}

std::unique_ptr<JoinTree> runDiskJoiner(int32_t columns, dataloader* loader, ProgressMeter& progress) {
    verboseText("Reading data... \n");
    std::unique_ptr<DiskMatrixLoader> diskLoader;
    if (!loader) {
        diskLoader = std::make_unique<DiskMatrixLoader>(columns, settings.cacheDirectory, settings.inputFile);
        if (!diskLoader->readFile())
            failLine(diskLoader->failureText + "Could not read distance matrix in file " +
                     settings.inputFile);
        requireDistancesFitSingleSums(diskLoader->largestMagnitude, diskLoader->n);
    } else {
        std::unique_ptr<DistanceMatrixResult> result = buildDistanceMatrix(true, std::cout, false, *loader);
        diskLoader =
            std::make_unique<DiskMatrixLoader>(columns, settings.cacheDirectory, settings.taxonCount);
        diskLoader->takeStore(*result->names, std::move(result->store));
    }
    verboseText("Computing phylogetic tree... \n");
    std::unique_ptr<JoinTree> tree;
    {
        DiskSortedJoiner joiner(*diskLoader, progress);
        tree = joiner.computeTree();
    }
    diskLoader.reset();
    return tree;
}
