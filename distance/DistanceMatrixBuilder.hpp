// The distance stage: every pairwise distance of an alignment, computed by coresUsed POSIX
// threads (row i on thread i mod T, each with its own estimator) into memory rows or, in disk
// mode, through per-thread rings of row buffers into a DiskMatrixStore.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "core/Reporter.hpp"
#include "distance/DistanceMatrixResult.hpp"
#include "distance/DistanceOptions.hpp"
#include "distance/DistanceWorker.hpp"
#include "distance/EvolutionModels.hpp"
#include "input/dataloader.hpp"

class DistanceMatrixBuilder {
  public:
    /// store: the store to fill (disk mode), or nullptr for memory mode. The reporter takes the
    /// plain calculator's lines.
    DistanceMatrixBuilder(EvolutionModel model, const dataloader& alignment, DiskMatrixStore* store,
                          const Reporter& reporter = standardErrorReporter());
    DistanceMatrixBuilder(const DistanceMatrixBuilder&) = delete;
    DistanceMatrixBuilder& operator=(const DistanceMatrixBuilder&) = delete;

    /// Computes the matrix with the given threads (at least 1, at most one per row), then mirrors
    /// it (memory mode), zeroes the diagonal and replaces NO_ESTIMATE by twice the largest distance.
    /// Memory for the rows that is refused fails with "ERROR: Not enough memory to hold a distance
    /// matrix of N taxa.".
    /// A stopRequest that is set (DistanceOptions) ends it early with a Failure.
    void compute(int32_t threadCount, const std::atomic<bool>* stopRequest = nullptr);
    /// The finished rows (memory mode).
    std::vector<MatrixRow> takeRows() { return std::move(rows); }
    float getLargestDistance() const { return largestDistance; }
    /// The pairs of sequences (each once) that share no comparable site.
    uint64_t getPairsWithoutSites() const { return pairsWithoutSites; }

  private:
    /// False when a worker failed before its rows were all written.
    bool writeRingToStore(const std::vector<std::unique_ptr<DistanceWorker>>& workers,
                          const std::vector<float*>& ring);
    void finishInMemory();
    void finishOnDisk();

    const EvolutionModel model;
    const int32_t n;
    const dataloader& alignment;
    std::vector<MatrixRow> rows; // memory mode: the matrix; disk mode: the ring buffers
    float largestDistance = 0.0f;
    uint64_t pairsWithoutSites = 0;
    DiskMatrixStore* const store;
    const Reporter& reporter;
};

/// Warns once on the reporter when some of the n (n - 1) / 2 pairs share no comparable site
/// (saying how many); throws a Failure when no pair has one.
void reportPairsWithoutSites(uint64_t withoutSites, int32_t n, const Reporter& reporter);

/// Computes the distance matrix of the loaded alignment with the options' model and threads
/// (an unknown model name throws a Failure). diskMode keeps the matrix in a new DiskMatrixStore in
/// options.cacheDirectory instead of memory. With matrixOut the matrix is written there in PHYLIP
/// form, and in disk mode the store is then released. Verbose lines go to the reporter.
std::unique_ptr<DistanceMatrixResult> buildDistanceMatrix(const dataloader& alignment,
                                                          const DistanceOptions& options, bool diskMode,
                                                          const Reporter& reporter = standardErrorReporter(),
                                                          std::ostream* matrixOut = nullptr);
