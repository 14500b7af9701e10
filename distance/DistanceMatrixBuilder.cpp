/*
 * Computes all pairwise distances on several threads and finishes the matrix in memory or in a
 * DiskMatrixStore. compute settles the thread count and lets computeRows run the workers. In
 * memory they get the matrix rows themselves as targets; on disk they fill a ring of buffers that
 * drainRing empties in order. With row sharing, only this process's own rows are computed here and
 * the others are received. The finishing steps need the final largestDistance, so they come after
 * the workers are joined and their results combined.
 */
#include "distance/DistanceMatrixBuilder.hpp"

#include <algorithm>
#include <new>

#include "core/Failure.hpp"

namespace {
// The started worker threads. Leaving by a Failure (a refused thread, a failed cache write)
// stops and joins every one of them first, so none outlives the stage.
class WorkerThreads {
  public:
    // The caller has reserved room in workers for every thread, though it is still empty here.
    // With the same room in handles, push_back in start cannot throw after a thread has begun and
    // so lose its handle.
    explicit WorkerThreads(const std::vector<std::unique_ptr<DistanceWorker>>& workers) : workers(workers) {
        handles.reserve(workers.capacity());
    }
    ~WorkerThreads() {
        if (handles.empty()) return;
        // Every worker is told to stop before the first join, so no join waits for one that has
        // not been told.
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
        // Recorded only after a successful start, so the destructor joins real threads only.
        handles.push_back(handle);
    }

    void stopAll() {
        for (const auto& worker : workers)
            worker->stop();
    }

    void joinAll() {
        bool joined = true;
        // pthread_join stands left of the && so that it runs for each handle even after an earlier
        // join has failed.
        for (pthread_t handle : handles)
            joined = pthread_join(handle, nullptr) == 0 && joined;
        // Emptied before the possible throw, or the destructor would join the same threads a
        // second time.
        handles.clear();
        if (!joined) failLine("ERROR: Could not join a distance thread");
    }

  private:
    const std::vector<std::unique_ptr<DistanceWorker>>& workers;
    std::vector<pthread_t> handles;
};

// One worker per thread over targets (ring places with ring set, else matrix rows), each
// restricted to rowList when one is given.
void startWorkers(WorkerThreads& running, std::vector<std::unique_ptr<DistanceWorker>>& workers,
                  int32_t threads, int32_t n, const dataloader& alignment, EvolutionModel model,
                  const std::vector<float*>& targets, bool ring, const std::vector<int32_t>* rowList,
                  const Reporter& reporter, const std::atomic<bool>* stopRequest) {
    for (int32_t t = 0; t < threads; ++t) {
        workers.push_back(std::make_unique<DistanceWorker>(t, n, alignment, targets.data(), threads, ring,
                                                           model, reporter));
        // The stop flag and the row list must be set before start, because the thread may run at
        // once.
        workers.back()->watch(stopRequest);
        if (rowList) workers.back()->restrictRows(rowList);
        running.start(*workers.back());
    }
}

// Not owned, and shared by all builders of the process; null means that each builder computes
// every row itself. compute reads it at its start, so it must be set before that.
RowSharing* rowSharing = nullptr;
} // namespace

DistanceMatrixBuilder::DistanceMatrixBuilder(EvolutionModel model, const dataloader& alignment,
                                             DiskMatrixStore* store, const Reporter& reporter)
    : model(model), n(static_cast<int32_t>(alignment.getSequenceCount())), alignment(alignment), store(store),
      reporter(reporter) {}

void setRowSharing(RowSharing* sharing) {
    rowSharing = sharing;
}

void DistanceMatrixBuilder::compute(int32_t threadCount, const std::atomic<bool>* stopRequest) {
    watchedStop = stopRequest;
    // Reset so that a second compute on the same builder does not carry over the earlier maximum
    // and count.
    largestDistance = 0.0f;
    pairsWithoutSites = 0;
    // A thread without a row of its own only costs its start.
    RowSharing* sharing = rowSharing != nullptr && rowSharing->shares(alignment) ? rowSharing : nullptr;
    if (sharing == nullptr) {
        // Eight threads for 3 sequences become 3. The inner max keeps the upper bound at 1 for an
        // empty alignment, since clamp needs it no lower than the lower bound.
        computeRows(std::clamp(threadCount, 1, std::max(n, 1)), nullptr, nullptr);
    } else {
        const std::vector<int32_t> own = sharing->start(alignment, store != nullptr);
        // A failure is held back and passed to finish instead of leaving at once, so that start is
        // followed by finish on both outcomes.
        std::exception_ptr failure;
        try {
            computeRows(std::clamp(threadCount, 1, std::max(static_cast<int32_t>(own.size()), 1)), sharing,
                        &own);
        } catch (...) {
            failure = std::current_exception();
        }
        sharing->finish(largestDistance, pairsWithoutSites, failure);
    }
    if (store != nullptr) {
        // In disk mode rows holds only the ring buffers, which are freed before the second pass
        // allocates its own row.
        rows.clear();
        finishOnDisk();
    } else {
        finishInMemory();
    }
}

// own lists the rows to compute here; null means all n of them.
void DistanceMatrixBuilder::computeRows(int32_t threads, RowSharing* sharing,
                                        const std::vector<int32_t>* own) {
    const bool diskMode = store != nullptr;
    const auto rowLength = static_cast<size_t>(n);
    // On disk the memory depends on the threads and not on the square of n: with 5 slots, 4
    // threads need 20 row buffers.
    const size_t targetCount =
        diskMode ? static_cast<size_t>(DistanceWorker::RING_SLOTS) * static_cast<size_t>(threads) : rowLength;
    rows.clear();
    rows.reserve(targetCount);
    std::vector<float*> targets(targetCount);
    try {
        for (size_t r = 0; r < targetCount; ++r) {
            // The values start undefined, so whatever the workers and the received rows do not
            // fill must be set by the finishing step.
            rows.push_back(std::make_unique_for_overwrite<float[]>(rowLength));
            targets[r] = rows.back().get();
        }
    } catch (const std::bad_alloc&) {
        // Frees the rows obtained so far, which leaves memory for composing the message.
        rows.clear();
        failLine(composeMessage("ERROR: Not enough memory to hold a distance matrix of ", n, " taxa."));
    }
    std::unique_ptr<float[]> received;
    // One buffer is enough, because each received row is written to the store before the next is
    // received.
    if (diskMode && sharing) received = std::make_unique_for_overwrite<float[]>(rowLength);
    const auto intoReceived = [&received](int32_t) { return received.get(); };
    // Rows of the other processes go to the store as they come, between this process's own.
    const auto storeReceived = [&](bool wait) {
        // receive returns the row it delivered, or a negative number to end the loop.
        for (int32_t row; (row = sharing->receive(wait, intoReceived)) >= 0;)
            store->writeRow(received.get(), row, n);
    };

    // Declared outside the block that holds the threads: the workers must outlive them, and their
    // results are read after the joins.
    std::vector<std::unique_ptr<DistanceWorker>> workers;
    workers.reserve(static_cast<size_t>(threads));
    {
        WorkerThreads running(workers);
        startWorkers(running, workers, threads, n, alignment, model, targets, diskMode, own, reporter,
                     watchedStop);
        // A place is a position in own, not a row number: with own = {2, 5, 9}, place 1 is written
        // to the store as row 5.
        const int64_t places = own ? static_cast<int64_t>(own->size()) : n;
        if (diskMode) {
            const bool complete = drainRing(
                workers, targets, places,
                [&] {
                    if (sharing) storeReceived(false);
                },
                [&](int64_t place, const float* values) {
                    store->writeRow(
                        values, own ? (*own)[static_cast<size_t>(place)] : static_cast<int32_t>(place), n);
                });
            if (!complete)
                running.stopAll();
            else if (sharing)
                storeReceived(true);
        } else if (sharing) {
            // Received values go straight into the matrix from column row + 1 on, the part right
            // of the diagonal. finishInMemory fills in the rest.
            while (sharing->receive(true, [&targets](int32_t row) {
                return targets[static_cast<size_t>(row)] + row + 1;
            }) >= 0) {
            }
        }
        running.joinAll();
    }
    // Tested before the workers' own failures, so a requested stop is reported as such, and an
    // incomplete matrix never reaches the finishing step.
    if (watchedStop && watchedStop->load()) failLine("ERROR: The distance computation was stopped.");
    for (const auto& worker : workers) {
        worker->rethrowFailure();
        // Combined in thread order after the joins, so no maximum is shared while threads run.
        const float local = worker->getLocalMaximum();
        if (local > largestDistance) largestDistance = local;
        pairsWithoutSites += worker->getPairsWithoutSites();
    }
}

// Hands the listed rows to consume on the calling thread, without the store, row sharing or a
// finishing step, so NO_ESTIMATE values are passed on unreplaced.
void DistanceMatrixBuilder::streamRows(int32_t threadCount, const std::vector<int32_t>& rowList,
                                       bool upperOnly,
                                       const std::function<void(int32_t row, const float* values)>& consume) {
    const int32_t threads = std::clamp(threadCount, 1, std::max(static_cast<int32_t>(rowList.size()), 1));
    // Whole rows stream through a ring. Rows right of the diagonal are computed block of columns
    // by block, as the whole matrix is, into rows of their own, and handed over at the end.
    std::vector<MatrixRow> buffers;
    std::vector<float*> targets;
    if (upperOnly) {
        // Here targets is indexed by matrix row, and rows outside the list stay null. In the ring
        // below the index is a buffer number.
        targets.assign(static_cast<size_t>(n), nullptr);
        for (int32_t row : rowList) {
            buffers.push_back(std::make_unique_for_overwrite<float[]>(static_cast<size_t>(n)));
            targets[static_cast<size_t>(row)] = buffers.back().get();
        }
    } else {
        for (int32_t r = 0; r < DistanceWorker::RING_SLOTS * threads; ++r) {
            buffers.push_back(std::make_unique_for_overwrite<float[]>(static_cast<size_t>(n)));
            targets.push_back(buffers.back().get());
        }
    }
    std::vector<std::unique_ptr<DistanceWorker>> workers;
    workers.reserve(static_cast<size_t>(threads));
    {
        WorkerThreads running(workers);
        startWorkers(running, workers, threads, n, alignment, model, targets, !upperOnly, &rowList, reporter,
                     nullptr);
        // Whole rows are consumed while the workers still run. The values are valid only during
        // the call, since the buffer is released for reuse right after it.
        if (!upperOnly && !drainRing(
                              workers, targets, static_cast<int64_t>(rowList.size()), [] {},
                              [&](int64_t place, const float* values) {
                                  consume(rowList[static_cast<size_t>(place)], values);
                              }))
            running.stopAll();
        running.joinAll();
    }
    largestDistance = 0.0f;
    pairsWithoutSites = 0;
    for (const auto& worker : workers) {
        worker->rethrowFailure();
        largestDistance = std::max(largestDistance, worker->getLocalMaximum());
        pairsWithoutSites += worker->getPairsWithoutSites();
    }
    // Reached only when no worker has failed, so in this mode consume sees either all rows or
    // none. Through the ring, rows may have been handed over before a failure shows.
    if (upperOnly)
        for (int32_t row : rowList)
            consume(row, targets[static_cast<size_t>(row)]);
}

// Place p sits in buffer p mod 5T: worker p mod T fills its places in order into its 5 buffers
// in turn, and this loop takes them in the same order, so only this thread touches the files.
bool DistanceMatrixBuilder::drainRing(const std::vector<std::unique_ptr<DistanceWorker>>& workers,
                                      const std::vector<float*>& ring, int64_t places,
                                      const std::function<void()>& before,
                                      const std::function<void(int64_t place, const float* values)>& take) {
    const auto threads = static_cast<int64_t>(workers.size());
    // The ring size is a multiple of the thread count, so a buffer always belongs to the same
    // worker. With 4 threads and 20 buffers, place 26 comes from worker 2 and lies in buffer 6,
    // and 6 mod 4 is 2 again.
    const auto ringSize = static_cast<int64_t>(ring.size());
    for (int64_t place = 0; place < places; ++place) {
        before();
        DistanceWorker& worker = *workers[static_cast<size_t>(place % threads)];
        // A worker that failed fills no more rows: the others are stopped and its failure rethrown.
        if (!worker.waitForFilledBuffer()) return false;
        take(place, ring[static_cast<size_t>(place % ringSize)]);
        // Must follow take: once released, the buffer may be overwritten with a later row.
        worker.releaseBuffer();
    }
    return true;
}

void DistanceMatrixBuilder::finishInMemory() {
    // A pair without an estimate is set to twice the largest distance found: 3.0 when that is 1.5,
    // and 0 when no distance above 0 was found.
    const float replacement = 2.0f * largestDistance;
    const auto size = static_cast<size_t>(n);
    // The upper triangle has to be complete before the mirroring below, which would otherwise copy
    // the placeholders.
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
                // The bound i keeps tiles on the diagonal strictly below it: row 70 copies columns
                // 0 to 63 from the first tile and 64 to 69 from the second.
                const size_t jEnd = std::min(jb + TILE, i);
                for (size_t j = jb; j < jEnd; ++j)
                    row[j] = rows[j][i];
            }
        }
    }
}

// Stored rows are whole, so there is nothing to mirror. Placeholders are replaced on both sides of
// the diagonal, with one row in memory at a time.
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
    // Five sequences make 10 pairs. A count above zero implies at least two sequences, so n - 1 is
    // not negative here.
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
    // Created before any distance is computed, so an unusable cache directory fails at once. In
    // memory mode the store stays null, which is how the builder tells the two modes apart.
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
            // The stored matrix is given up once written, so the result then carries the names but
            // no distances; in memory mode the rows stay in it.
            result->store.reset();
        } else {
            writePhylipMatrix(*matrixOut, *result->names, result->rows);
        }
    }
    return result;
}
