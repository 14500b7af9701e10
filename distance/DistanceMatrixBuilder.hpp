// The distance stage: every pairwise distance of an alignment, computed by coresUsed POSIX
// threads (row i on thread i mod T, each with its own estimator) into memory rows or, in disk
// mode, through per-thread rings of row buffers into a DiskMatrixStore.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "core/Reporter.hpp"
#include "distance/DistanceMatrixResult.hpp"
#include "distance/DistanceOptions.hpp"
#include "distance/DistanceWorker.hpp"
#include "distance/EvolutionModels.hpp"
#include "input/dataloader.hpp"

/// Rows of a matrix that other processes compute (the MPI executable): the distance stage
/// computes the rows this process owns and receives the others through this.
class RowSharing {
  public:
    virtual ~RowSharing() = default;
    /// Whether the rows of alignment's matrix are shared (the run's matrix, not a bootstrap
    /// sample's).
    virtual bool shares(const dataloader& alignment) const = 0;
    /// Starts the other processes on the matrix; returns the rows this process computes, in
    /// increasing order.
    virtual std::vector<int32_t> start(const dataloader& alignment, bool diskMode) = 0;
    /// Receives one row computed elsewhere into into(row) (memory mode its n - row - 1 values
    /// right of the diagonal, disk mode all n) and returns the row; -1 when wait is false and no
    /// row has arrived, -2 once every row is in.
    virtual int32_t receive(bool wait, const std::function<float*(int32_t row)>& into) = 0;
    /// Ends the exchange, draining rows not received, and turns this process's largest distance
    /// and count of pairs without a common site into those of all processes. A failure of any
    /// process is thrown, this process's own (failure) first.
    virtual void finish(float& largest, uint64_t& withoutSites, std::exception_ptr failure) = 0;
};

/// The sharing every later DistanceMatrixBuilder consults; nullptr (the default) for none.
void setRowSharing(RowSharing* sharing);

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
    /// Computes only the rows of rowList (increasing) and hands each, in that order, to
    /// consume(row, values) on this thread: the n values of each row as it is done, or with
    /// upperOnly only those right of the diagonal set, once all rows are done (in memory, as the
    /// whole matrix is computed). Sets the largest distance and the pairs without a common site
    /// of these rows; nothing is finished.
    void streamRows(int32_t threadCount, const std::vector<int32_t>& rowList, bool upperOnly,
                    const std::function<void(int32_t row, const float* values)>& consume);
    /// The finished rows (memory mode).
    std::vector<MatrixRow> takeRows() { return std::move(rows); }
    float getLargestDistance() const { return largestDistance; }
    /// The pairs of sequences (each once) that share no comparable site.
    uint64_t getPairsWithoutSites() const { return pairsWithoutSites; }

  private:
    /// Fills the matrix rows (all, or own with sharing) and sets largestDistance.
    void computeRows(int32_t threads, RowSharing* sharing, const std::vector<int32_t>* own);
    /// Hands the ring's rows to take in place order while the workers fill it; between two of
    /// them, before is called. False when a worker failed before its rows were all handed.
    bool drainRing(const std::vector<std::unique_ptr<DistanceWorker>>& workers,
                   const std::vector<float*>& ring, int64_t places, const std::function<void()>& before,
                   const std::function<void(int64_t place, const float* values)>& take);
    void finishInMemory();
    void finishOnDisk();

    const EvolutionModel model;
    const int32_t n;
    const dataloader& alignment;
    std::vector<MatrixRow> rows; // memory mode: the matrix; disk mode: the ring buffers
    float largestDistance = 0.0f;
    uint64_t pairsWithoutSites = 0;
    const std::atomic<bool>* watchedStop = nullptr;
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
