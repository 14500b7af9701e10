/*
 * Turns distance values, a matrix file or an alignment into a neighbour-joining tree. The input
 * first becomes an in-memory matrix or a loader over cache files, which joinMatrix or
 * joinDiskMatrix then takes over and releases. joinMatrix can also move an in-memory matrix into
 * cache files and pass it on to joinDiskMatrix. Input checks end in failLine, and the code after
 * them relies on what they tested. The functions at the end are plain arithmetic that picks a
 * variant from the taxon count and a byte budget.
 */
#include "api/Quorvex.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/MachineLimits.hpp"
#include "distance/DiskMatrixStore.hpp"
#include "input/dataloaderFasta.hpp"
#include "input/dataloaderPhylip.hpp"
#include "input/dataloaderStockholm.hpp"
#include "nj/DiskSortedJoiner.hpp"
#include "nj/NaiveJoiner.hpp"
#include "nj/PartialSortedJoiner.hpp"
#include "nj/SortedMatrixJoiner.hpp"

std::unique_ptr<PhylipMatrixReader> matrixFromValues(const float* values, int32_t n,
                                                     std::vector<std::string> names, bool lowerTriangle) {
    const auto size = static_cast<size_t>(std::max(n, 0));
    if (names.size() != size) failLine("ERROR: The matrix needs one name per row.");
    std::vector<MatrixRow> rows(size);
    try {
        for (size_t i = 0; i < size; ++i) {
            // Row i starts at values + i * n in both forms and only the copied length differs:
            // with n = 3 the lower triangle copies 1, 2 and 3 values from offsets 0, 3 and 6.
            const size_t length = lowerTriangle ? i + 1 : size;
            rows[i] = std::make_unique_for_overwrite<float[]>(length);
            std::copy_n(values + i * size, length, rows[i].get());
        }
    } catch (const std::bad_alloc&) {
        failLine(composeMessage("ERROR: Not enough memory to hold a distance matrix of ", n, " taxa."));
    }
    float largest = 0.0f;
    // The whole square is checked, even the upper half that a lower triangle leaves out, so values
    // must hold n * n entries in either form.
    for (size_t i = 0; i < size * size; ++i) {
        // This test has to come before std::max, which would keep the old largest when compared
        // with a NaN and let it pass unnoticed.
        if (!std::isfinite(values[i]))
            failLine("ERROR: The matrix holds a distance that is not a finite number.");
        largest = std::max(largest, std::fabs(values[i]));
    }
    requireDistancesFitSingleSums(largest, n);
    return std::make_unique<PhylipMatrixReader>(lowerTriangle, std::make_shared<NameList>(std::move(names)),
                                                std::move(rows));
}

std::unique_ptr<PhylipMatrixReader> readMatrixFile(const std::string& fileName, int32_t n, bool lowerTriangle,
                                                   const Reporter& reporter, int32_t threads) {
    auto matrix = std::make_unique<PhylipMatrixReader>(fileName, n, lowerTriangle);
    // The reader keeps the reporter's address, not a copy, so the reporter has to outlive any use
    // the returned matrix makes of it.
    matrix->reporter = &reporter;
    matrix->threads = threads;
    matrix->read();
    requireDistancesFitSingleSums(matrix->largestMagnitude, n);
    return matrix;
}

std::unique_ptr<PhylipMatrixReader> matrixFromAlignment(const dataloader& alignment,
                                                        const DistanceOptions& options, bool lowerTriangle,
                                                        const Reporter& reporter) {
    // With false as third argument the result is taken from rows; diskMatrixFromAlignment passes
    // true and takes store instead.
    std::unique_ptr<DistanceMatrixResult> result = buildDistanceMatrix(alignment, options, false, reporter);
    auto matrix = std::make_unique<PhylipMatrixReader>(lowerTriangle, result->names, std::move(result->rows));
    matrix->keepLowerTriangle();
    return matrix;
}

std::unique_ptr<dataloader> loadAlignment(const std::string& fileName, const std::string& format,
                                          const DistanceOptions& options, const Reporter& reporter) {
    std::unique_ptr<dataloader> alignment;
    if (format == "sth")
        alignment = std::make_unique<dataloaderStockholm>();
    else if (format == "fa")
        alignment = std::make_unique<dataloaderFasta>();
    else if (format == "pa")
        alignment = std::make_unique<dataloaderPhylip>();
    else
        failLine("Unkown input format " + format);
    alignment->fastDistance = options.fastDistance;
    alignment->sequenceType = options.sequenceType;
    alignment->reporter = &reporter;
    alignment->load(fileName);
    return alignment;
}

std::unique_ptr<dataloader> alignmentFromSequences(const std::vector<std::string>& names,
                                                   const std::vector<std::string>& sequences,
                                                   const DistanceOptions& options) {
    if (names.size() != sequences.size()) failLine("ERROR: The alignment needs one name per sequence.");
    auto alignment = std::make_unique<dataloader>();
    alignment->fastDistance = options.fastDistance;
    alignment->sequenceType = options.sequenceType;
    for (size_t s = 0; s < sequences.size(); ++s)
        alignment->addSequence(names[s], sequences[s]);
    alignment->decideSequenceType();
    return alignment;
}

std::unique_ptr<JoinTree> joinMatrix(std::unique_ptr<PhylipMatrixReader> matrix, const TreeOptions& options,
                                     ProgressMeter& progress) {
    if (matrix->size < 2) failLine("ERROR: At least 2 taxa are needed to build a tree.");
    switch (options.variant) {
    case Variant::Naive:
        return NaiveJoiner(std::move(matrix), progress, options.join).computeTree();
    case Variant::Sorted:
        return SortedMatrixJoiner(std::move(matrix), progress, options.join).computeTree();
    case Variant::MemoryEfficient:
        // The flag is set before the rows are cut, so the container is already marked as a half
        // matrix when keepLowerTriangle runs.
        if (!matrix->halfMatrix) {
            matrix->halfMatrix = true;
            matrix->keepLowerTriangle();
        }
        return PartialSortedJoiner(std::move(matrix), options.sortedColumns, progress, options.join)
            .computeTree();
    case Variant::Disk:
        break;
    }
    // The rows go to the cache files one by one, each released once it is written.
    const int32_t n = matrix->size;
    auto store = std::make_unique<DiskMatrixStore>(n, options.cacheDirectory);
    std::vector<float> row(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const float* values = matrix->rows[static_cast<size_t>(i)].get();
        // In a half matrix row i ends at column i, so the rest comes by symmetry from later rows:
        // for i = 1 and n = 3 the values are rows[1][0], rows[1][1] and rows[2][1]. Later rows
        // must therefore still exist while row i is written.
        for (int32_t j = 0; j < n; ++j)
            row[static_cast<size_t>(j)] =
                !matrix->halfMatrix || j <= i ? values[j] : matrix->rows[static_cast<size_t>(j)][i];
        store->writeRow(row.data(), i, n);
    }
    auto loader = std::make_unique<DiskMatrixLoader>(options.sortedColumns, options.cacheDirectory, n);
    loader->takeStore(*matrix->names, std::move(store));
    // The names are read through matrix just above, so it is released only now, yet before the
    // join, where the square would otherwise take up memory.
    matrix.reset();
    return joinDiskMatrix(std::move(loader), options, progress);
}

std::unique_ptr<DiskMatrixLoader> readDiskMatrixFile(const std::string& fileName, const TreeOptions& options,
                                                     const Reporter& reporter) {
    auto loader = std::make_unique<DiskMatrixLoader>(options.sortedColumns, options.cacheDirectory, fileName);
    loader->reporter = &reporter;
    loader->threads = options.join.threads > 0 ? options.join.threads : usableProcessors();
    if (!loader->readFile())
        failLine(loader->failureText + "Could not read distance matrix in file " + fileName);
    requireDistancesFitSingleSums(loader->largestMagnitude, loader->n);
    return loader;
}

std::unique_ptr<DiskMatrixLoader> diskMatrixFromAlignment(const dataloader& alignment,
                                                          const DistanceOptions& distanceOptions,
                                                          const TreeOptions& options,
                                                          const Reporter& reporter) {
    std::unique_ptr<DistanceMatrixResult> result =
        buildDistanceMatrix(alignment, distanceOptions, true, reporter);
    auto loader = std::make_unique<DiskMatrixLoader>(options.sortedColumns, options.cacheDirectory,
                                                     static_cast<int32_t>(result->names->size()));
    loader->takeStore(*result->names, std::move(result->store));
    return loader;
}

std::unique_ptr<JoinTree> joinDiskMatrix(std::unique_ptr<DiskMatrixLoader> matrix, const TreeOptions& options,
                                         ProgressMeter& progress) {
    // The tree is declared outside the block to outlive the joiner, and the joiner, which works on
    // the loader's arrays, is destroyed before the loader is released.
    std::unique_ptr<JoinTree> tree;
    {
        // The joiner works on the loader's arrays and takes over its store, whose cache files go
        // with the joiner.
        DiskSortedJoiner joiner(*matrix, progress, options.join);
        tree = joiner.computeTree();
    }
    matrix.reset();
    return tree;
}

void writeNewick(const JoinTree& tree, std::ostream& out) {
    tree.writeNewick(out);
}

// Solves 2 n^2 + 8 n k = budget for k. With n = 1000 and 6,000,000 bytes this is (6,000,000 -
// 2,000,000) / 8,000 = 500; with 1,000,000 bytes it is -125, which automaticVariant treats as too
// few columns.
int32_t partialColumnsFor(int32_t n, double budget) {
    const double matrixBytes = 4.0 * n * n;
    return static_cast<int32_t>(std::min<double>(n, (budget - 0.5 * matrixBytes) / (8.0 * n)));
}

// A column costs 12 bytes per row: n = 1000 and 6,000,000 bytes give 500. With 24,000 bytes the
// quotient is 2 and the floor of 5 wins, even though that exceeds the budget.
int32_t diskColumnsFor(int32_t n, double budget) {
    // The divisor is rounded to single precision before the division.
    const int32_t columns =
        static_cast<int32_t>(std::min<double>(n, budget / static_cast<double>(static_cast<float>(12.0 * n))));
    return std::max(columns, std::min(n, 5));
}

// For n = 1000 the limit is 50: 49 columns are too few, 50 are enough.
bool fewerThanFivePercent(int32_t columns, int32_t n) {
    // Both sides in single precision, 0.05 as a float constant: the thresholds depend on it.
    return static_cast<float>(columns) < 0.05f * static_cast<float>(n);
}

// With n = 1000, a budget of 12,000,000 bytes gives Sorted, 6,000,000 leaves 500 columns and gives
// MemoryEfficient, and 2,300,000 leaves 37 columns, under the limit of 50, and gives Disk. The
// products start from a double, so n * n is not formed in 32 bits.
Variant automaticVariant(int32_t n, double budget) {
    const double matrixBytes = 4.0 * n * n;
    const double sortedBytes = 8.0 * n * n;
    if (budget >= sortedBytes + matrixBytes) return Variant::Sorted;
    if (!fewerThanFivePercent(partialColumnsFor(n, budget), n)) return Variant::MemoryEfficient;
    return Variant::Disk;
}
