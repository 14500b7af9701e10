// The distance stage: every pairwise distance of an alignment, computed by coresUsed POSIX
// threads (row i on thread i mod T, each with its own estimator) into memory rows or, in disk
// mode, through per-thread rings of row buffers into a DiskMatrixStore.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "distance/DistanceMatrixResult.hpp"
#include "distance/DistanceWorker.hpp"
#include "distance/EvolutionModels.hpp"
#include "input/dataloader.hpp"

class DistanceMatrixBuilder {
  public:
    /// store: the store to fill (disk mode), or nullptr for memory mode.
    DistanceMatrixBuilder(EvolutionModel model, const dataloader& alignment, DiskMatrixStore* store);
    DistanceMatrixBuilder(const DistanceMatrixBuilder&) = delete;
    DistanceMatrixBuilder& operator=(const DistanceMatrixBuilder&) = delete;

    /// Computes the matrix with the given threads (at least 1, at most one per row), then mirrors
    /// it (memory mode), zeroes the diagonal and replaces NO_ESTIMATE by twice the largest distance.
    void compute(int32_t threadCount);
    /// The finished rows (memory mode).
    std::vector<MatrixRow> takeRows() { return std::move(rows); }
    float getLargestDistance() const { return largestDistance; }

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
    DiskMatrixStore* const store;
};

/// Computes the distance matrix of the loaded alignment with the model named by
/// settings.evolutionModel (an unknown name throws a Failure). diskMode keeps the matrix in a
/// new DiskMatrixStore in settings.cacheDirectory instead of memory. With writeMatrix the
/// matrix is written to out in PHYLIP form, and in disk mode the store is then released.
/// Sets settings.taxonCount to the number of sequences.
std::unique_ptr<DistanceMatrixResult> buildDistanceMatrix(bool diskMode, std::ostream& out, bool writeMatrix,
                                                          const dataloader& alignment);
