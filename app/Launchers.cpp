/*
 * Runs a tree build from the command line's settings: it gets the matrix, in memory or in cache
 * files, and passes it to the matching join function. In both forms a null loader means that the
 * distances are read from settings.inputFile, otherwise they are computed from the loaded
 * alignment.
 */
#include <algorithm>

#include "api/Quorvex.hpp"
#include "app/RunSettings.hpp"
#include "app/TreeBuilder.hpp"

std::unique_ptr<PhylipMatrixReader> loadDistanceMatrix(bool half, dataloader* loader,
                                                       const Reporter& reporter) {
    if (loader) {
        reporter.verboseText("Computing distance matrix... \n");
        return matrixFromAlignment(*loader, distanceOptions(settings), half, reporter);
    }
    reporter.verboseText("Reading distance matrix... \n");
    // settings.taxonCount has to be set before this call, as the reader is told the size here;
    // runDiskJoiner passes no count.
    return readMatrixFile(settings.inputFile, settings.taxonCount, half, reporter,
                          std::max(settings.coresUsed, 1));
}

std::unique_ptr<JoinTree> runMatrixJoiner(const TreeOptions& options, dataloader* loader,
                                          ProgressMeter& progress) {
    const Reporter& reporter = progress.getReporter();
    // Only MemoryEfficient asks for the lower triangle, which spares joinMatrix from cutting the
    // square down itself.
    std::unique_ptr<PhylipMatrixReader> matrix =
        loadDistanceMatrix(options.variant == Variant::MemoryEfficient, loader, reporter);
    if (options.variant != Variant::Naive) reporter.verboseText("Computing phylogetic tree... \n");
    return joinMatrix(std::move(matrix), options, progress);
}

std::unique_ptr<JoinTree> runDiskJoiner(const TreeOptions& options, dataloader* loader,
                                        ProgressMeter& progress) {
    const Reporter& reporter = progress.getReporter();
    reporter.verboseText("Reading data... \n");
    std::unique_ptr<DiskMatrixLoader> matrix =
        loader ? diskMatrixFromAlignment(*loader, distanceOptions(settings), options, reporter)
               : readDiskMatrixFile(settings.inputFile, options, reporter);
    reporter.verboseText("Computing phylogetic tree... \n");
    return joinDiskMatrix(std::move(matrix), options, progress);
}
