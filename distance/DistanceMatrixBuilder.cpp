#include "distance/DistanceMatrixBuilder.hpp"

#include <algorithm>
#include <new>

#include "core/Failure.hpp"

namespace {
// The started worker threads. Leaving by a Failure (a refused thread, a failed cache write)
// stops and joins every one of them first, so none outlives the stage.
class WorkerThreads {
  public:
    explicit WorkerThreads(const std::vector<std::unique_ptr<DistanceWorker>>& workers) : workers(workers) {
        handles.reserve(workers.capacity());
    }
    ~WorkerThreads() {
        if (handles.empty()) return;
        stopAll();
        for (pthread_t handle : handles)
            pthread_join(handle, nullptr);
    }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    void start(DistanceWorker& worker) {
        pthread_t handle;
        if (pthread_create(&handle, nullptr, &DistanceWorker::run, &worker) != 0)
            failLine("ERROR: Could not start a distance thread");
        handles.push_back(handle);
    }

    void stopAll() {
        for (const auto& worker : workers)
            worker->stop();
    }

    void joinAll() {
        bool joined = true;
        for (pthread_t handle : handles)
            joined = pthread_join(handle, nullptr) == 0 && joined;
        handles.clear();
        if (!joined) failLine("ERROR: Could not join a distance thread");
    }

  private:
    const std::vector<std::unique_ptr<DistanceWorker>>& workers;
    std::vector<pthread_t> handles;
};
} // namespace

DistanceMatrixBuilder::DistanceMatrixBuilder(EvolutionModel model, const dataloader& alignment,
                                             DiskMatrixStore* store, const Reporter& reporter)
    : model(model), n(static_cast<int32_t>(alignment.getSequenceCount())), alignment(alignment), store(store),
      reporter(reporter) {}

void DistanceMatrixBuilder::compute(int32_t threadCount, const std::atomic<bool>* stopRequest) {
    largestDistance = 0.0f;
    pairsWithoutSites = 0;
    // A thread without a row of its own only costs its start.
    const int32_t threads = std::clamp(threadCount, 1, std::max(n, 1));
    const bool diskMode = store != nullptr;
    const auto rowLength = static_cast<size_t>(n);
    const size_t targetCount =
        diskMode ? static_cast<size_t>(DistanceWorker::RING_SLOTS) * static_cast<size_t>(threads) : rowLength;
    rows.clear();
    rows.reserve(targetCount);
    std::vector<float*> targets(targetCount);
    try {
        for (size_t r = 0; r < targetCount; ++r) {
            rows.push_back(std::make_unique_for_overwrite<float[]>(rowLength));
            targets[r] = rows.back().get();
        }
    } catch (const std::bad_alloc&) {
        rows.clear();
        failLine(composeMessage("ERROR: Not enough memory to hold a distance matrix of ", n, " taxa."));
    }

    std::vector<std::unique_ptr<DistanceWorker>> workers;
    workers.reserve(static_cast<size_t>(threads));
    {
        WorkerThreads running(workers);
        for (int32_t t = 0; t < threads; ++t) {
            workers.push_back(std::make_unique<DistanceWorker>(t, n, alignment, targets.data(), threads,
                                                               diskMode, model, reporter));
            workers.back()->watch(stopRequest);
            running.start(*workers.back());
        }
        if (diskMode && !writeRingToStore(workers, targets)) running.stopAll();
        running.joinAll();
    }
    if (stopRequest && stopRequest->load()) failLine("ERROR: The distance computation was stopped.");
    for (const auto& worker : workers) {
        worker->rethrowFailure();
        // Combined in thread order after the joins, so no maximum is shared while threads run.
        const float local = worker->getLocalMaximum();
        if (local > largestDistance) largestDistance = local;
        pairsWithoutSites += worker->getPairsWithoutSites();
    }
    workers.clear();

    if (diskMode) {
        rows.clear();
        finishOnDisk();
    } else {
        finishInMemory();
    }
}

// Row r sits in buffer r mod 5T: worker r mod T fills its rows in order into its 5 buffers in
// turn, and this loop takes them in the same order, so only this thread touches the files.
bool DistanceMatrixBuilder::writeRingToStore(const std::vector<std::unique_ptr<DistanceWorker>>& workers,
                                             const std::vector<float*>& ring) {
    const auto threads = static_cast<int64_t>(workers.size());
    const auto ringSize = static_cast<int64_t>(ring.size());
    for (int64_t r = 0; r < n; ++r) {
        DistanceWorker& worker = *workers[static_cast<size_t>(r % threads)];
        // A worker that failed fills no more rows: the others are stopped and its failure rethrown.
        if (!worker.waitForFilledBuffer()) return false;
        store->writeRow(ring[static_cast<size_t>(r % ringSize)], static_cast<int32_t>(r), n);
        worker.releaseBuffer();
    }
    return true;
}

void DistanceMatrixBuilder::finishInMemory() {
    const float replacement = 2.0f * largestDistance;
    const auto size = static_cast<size_t>(n);
    for (size_t i = 0; i < size; ++i) {
        float* row = rows[i].get();
        row[i] = 0.0f;
        for (size_t j = i + 1; j < size; ++j)
            if (row[j] == NO_ESTIMATE) row[j] = replacement;
    }
    // The lower triangle mirrors the finished upper one, copied in tiles so that the column
    // reads stay within a few cache lines.
    constexpr size_t TILE = 64;
    for (size_t ib = 0; ib < size; ib += TILE) {
        const size_t iEnd = std::min(ib + TILE, size);
        for (size_t jb = 0; jb <= ib; jb += TILE) {
            for (size_t i = ib; i < iEnd; ++i) {
                float* row = rows[i].get();
                const size_t jEnd = std::min(jb + TILE, i);
                for (size_t j = jb; j < jEnd; ++j)
                    row[j] = rows[j][i];
            }
        }
    }
}

void DistanceMatrixBuilder::finishOnDisk() {
    const float replacement = 2.0f * largestDistance;
    const auto size = static_cast<size_t>(n);
    auto buffer = std::make_unique_for_overwrite<float[]>(size);
    for (int32_t i = 0; i < n; ++i) {
        store->readRow(buffer.get(), i, n);
        buffer[static_cast<size_t>(i)] = 0.0f;
        for (size_t j = 0; j < size; ++j)
            if (buffer[j] == NO_ESTIMATE) buffer[j] = replacement;
        store->writeRow(buffer.get(), i, n);
    }
}

void reportPairsWithoutSites(uint64_t withoutSites, int32_t n, const Reporter& reporter) {
    if (withoutSites == 0) return;
    const uint64_t pairs = static_cast<uint64_t>(n) * static_cast<uint64_t>(n - 1) / 2;
    // Without a single comparable site every distance is a placeholder and the tree says nothing.
    if (withoutSites == pairs)
        failLine("ERROR: No two sequences of the alignment share a comparable site (a column where both hold "
                 "a residue), so no distance can be estimated.");
    reporter.line(composeMessage("WARNING: ", withoutSites, " of ", pairs,
                                 " pairs of sequences share no comparable site (a column where both hold a "
                                 "residue); their distances are not estimates."));
}

std::unique_ptr<DistanceMatrixResult> buildDistanceMatrix(const dataloader& alignment,
                                                          const DistanceOptions& options, bool diskMode,
                                                          const Reporter& reporter, std::ostream* matrixOut) {
    if (options.fastDistance) reporter.verboseLine("Fastdist is enabled");
    auto result = std::make_unique<DistanceMatrixResult>();
    const auto n = static_cast<int32_t>(alignment.getSequenceCount());
    if (diskMode) result->store = std::make_unique<DiskMatrixStore>(n, options.cacheDirectory);
    result->names = alignment.getSequenceNames();
    const EvolutionModel model = chooseEvolutionModel(options.evolutionModel, reporter);
    {
        DistanceMatrixBuilder builder(model, alignment, result->store.get(), reporter);
        builder.compute(options.threads, options.stopRequest);
        if (!diskMode) result->rows = builder.takeRows();
        // A bootstrap sample may lose the few columns two sequences share; only the alignment
        // itself is reported on.
        if (!alignment.bootstrapSample) reportPairsWithoutSites(builder.getPairsWithoutSites(), n, reporter);
    }
    if (matrixOut) {
        if (diskMode) {
            DiskMatrixStore& store = *result->store;
            writeStoredPhylipMatrix(*matrixOut, *result->names, n, [&store, n](int32_t row, float* buffer) {
                store.readRow(buffer, row, n);
            });
            result->store.reset();
        } else {
            writePhylipMatrix(*matrixOut, *result->names, result->rows);
        }
    }
    return result;
}
